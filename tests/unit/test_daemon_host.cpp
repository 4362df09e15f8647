// The daemon host's own decisions: which start is launchd's, and the two signal paths (the
// loop's handlers and the process handler the loop polls) ending in the shutdown. The whole
// daemon mode runs with the real binary in tests/integration/test_daemon.py.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <optional>
#include <stdexcept>

#include "tests/support/fakes.hpp"
#include "tests/unit/tool_support.hpp"
#include "velarix_agent/connection.hpp"
#include "velarix_agent/daemon_host.hpp"
#include "velarix_agent/platform/children.hpp"

namespace vx_unit_daemon_host {

namespace {

namespace asio = boost::asio;
using velarix::json;

enum class Parent { launchd, other, unreadable, throws };

velarix::Host host_with_parent(const char* os, Parent parent) {
  velarix::Host h = velarix::fake_host(os, {}, "/nonexistent");
  h.parent_pid_lookup = [parent]() -> std::optional<long> {
    switch (parent) {
      case Parent::launchd: return 1;
      case Parent::other: return 4242;
      case Parent::unreadable: return std::nullopt;
      case Parent::throws: break;
    }
    throw std::runtime_error("no process table");
  };
  return h;
}

}  // namespace

TEST(DaemonHost, OnlyAChildOfLaunchdOnMacosIsADaemon) {
  struct Case {
    const char* os;
    Parent parent;
    bool daemon;
  } cases[] = {
      {"Darwin", Parent::launchd, true},    {"Darwin", Parent::other, false},
      {"Darwin", Parent::unreadable, false}, {"Darwin", Parent::throws, false},
      {"Linux", Parent::launchd, false},    {"Windows", Parent::launchd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + std::to_string(static_cast<int>(c.parent)));
    EXPECT_EQ(velarix::is_launchd_managed(host_with_parent(c.os, c.parent)), c.daemon);
  }
}

TEST(DaemonHost, SignalsOnTheLoopOrThroughTheProcessHandlerShutTheAgentDown) {
  std::map<std::string, std::string> env{{"VX_SERVER_URL", "ws://127.0.0.1:1"},
                                         {"VX_AGENT_TOKEN", "t"}};
  const velarix::Host h = velarix::fake_host("Darwin", env, "/nonexistent");
  const velarix::AgentConfig cfg(h, "/nonexistent");
  for (bool on_loop : {true, false}) {
    for (int sig : {SIGTERM, SIGINT}) {
      const std::string name = velarix::daemon_signal_name(sig);
      SCOPED_TRACE(name + (on_loop ? " on the loop" : " through the process handler"));
      vx_test::LogCapture log;
      asio::io_context loop;
      velarix::InventoryProviders providers;
      providers.get_system_info = [] { return json::object(); };
      velarix::AgentConnection connection(cfg, providers);
      {
        velarix::DaemonSignals signals(loop, connection);
        signals._install_signal_handlers(on_loop);
        EXPECT_EQ(signals.fallback_in_use(), !on_loop);
        asio::post(loop, [sig] { std::raise(sig); });
        // The handlers keep work pending: only the shutdown's stop of the loop ends the run
        // before the 10 seconds.
        const auto start = std::chrono::steady_clock::now();
        loop.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(loop.stopped());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_NE(log.text().find("[INFO] velarix-agent: Received " + name +
                                  ", shutting down agent..."),
                  std::string::npos)
            << log.text();
      }
      // Gone with the handlers: the signal's own action is back (checked without raising it).
      struct sigaction now {};
      ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
  }
  velarix::reset_children_for_tests();  // the shutdown's stop refused new children
}

}  // namespace vx_unit_daemon_host
