// The launcher's Windows steps with fake answers (a Wine process is never LocalSystem), and
// the service's worker routine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "velarix_agent/launcher.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/platform/service_host.hpp"

namespace vx_unit_launcher {

namespace fs = std::filesystem;
using velarix::WindowsHosting;

namespace {

// The cases fill this by position, so the order of the fields matters: {true, false, 0,
// throws_std} is a service start, not LocalSystem, no running polls, and a failing host.
struct Answers {
  bool is_service = false;
  bool system = false;
  int running_polls = 0;  // how many times the service still answers "running"
  enum { returns, throws_std, throws_other } host = returns;
};

// A WindowsHosting over fixed answers that records what was asked and done.
struct FakeHosting {
  explicit FakeHosting(Answers a) : answers(a) {}
  Answers answers;
  std::vector<std::string> calls;
  // The callbacks capture this, so the FakeHosting must stay in place for as long as the returned
  // object is used. They are given by position and have to follow the member order of
  // WindowsHosting.
  WindowsHosting hosting() {
    return WindowsHosting{
        [this] { calls.push_back("is_service"); return answers.is_service; },
        [this] { calls.push_back("system"); return answers.system; },
        [this] {
          calls.push_back("running?");
          // Counts down as it answers: with 2 it says running twice and then stopped, which ends
          // the waiting loop under test.
          return answers.running_polls-- > 0;
        },
        [this] {
          calls.push_back("host");
          if (answers.host == Answers::throws_std) throw std::runtime_error("1063");
          // An int is not a std::exception, so only a catch-all handler stops it.
          if (answers.host == Answers::throws_other) throw 42;
        },
        [this](std::chrono::seconds s) { calls.push_back("sleep " + std::to_string(s.count())); },
    };
  }
};

using Calls = std::vector<std::string>;

}  // namespace

TEST(Launcher, ServiceStepRunsTheHostOnlyForAServiceStartAndSwallowsItsErrors) {
  struct Case {
    const char* name;
    Answers answers;
    bool hosted;
    Calls calls;
  } cases[] = {
      {"no service start", {false}, false, {"is_service"}},
      {"service ran", {true}, true, {"is_service", "host"}},
      {"dispatcher failed", {true, false, 0, Answers::throws_std}, false, {"is_service", "host"}},
      {"odd error", {true, false, 0, Answers::throws_other}, false, {"is_service", "host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHosting fake(c.answers);
    // True is expected only when the host was called and returned normally; after an exception the
    // result is false, the same as when there was no service start, and nothing may escape.
    EXPECT_EQ(velarix::_host_as_service(fake.hosting()), c.hosted);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

TEST(Launcher, GivingWayWaitsWhileTheServiceRunsButNeverAsLocalSystem) {
  struct Case {
    const char* name;
    const char* os;
    Answers answers;
    Calls calls;
  } cases[] = {
      {"other systems ask nothing", "Linux", {false, false, 5}, {}},
      {"LocalSystem never waits", "Windows", {false, true, 5}, {"system"}},
      {"service not running: no sleep", "Windows", {false, false, 0}, {"system", "running?"}},
      {"sleeps while it runs",
       "Windows",
       {false, false, 2},
       {"system", "running?", "sleep 7", "running?", "sleep 7", "running?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHosting fake(c.answers);
    // The seven seconds are never slept, only recorded. Two running polls must give ask, sleep,
    // ask, sleep, ask, so the service is asked again after each pause and no pause follows the
    // final "no".
    velarix::_give_way_to_service(c.os, fake.hosting(), std::chrono::seconds(7));
    EXPECT_EQ(fake.calls, c.calls);
  }
  // The period used by default is checked as a plain value, because running with it would take
  // minutes.
  EXPECT_EQ(velarix::LauncherHooks{}.give_way_period, std::chrono::seconds(60));
}

TEST(Launcher, RunAsServiceFailsWithoutAServiceFramework) {
  bool ran = false;
  // The failure must come before the routine is called, so that the agent's work does not start
  // outside a service.
  EXPECT_THROW(velarix::service::run_as_service([&] { ran = true; }), std::runtime_error);
  EXPECT_FALSE(ran);
}

TEST(Launcher, ServiceWorkerContainsTheAgentsEnd) {
  // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/vx-launcher-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // Opens the file afresh on each call, so the result includes what was logged since the previous
  // one.
  auto log_text = [&] {
    std::ifstream in(dir / "agent.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  using namespace velarix::logging;
  // Logging is shared by the whole process, so settings left by an earlier test are dropped before
  // it is pointed at the temporary directory.
  reset_for_tests();
  setup_logging(Options{INFO, false, dir, LOG_MAX_BYTES});

  // An invalid configuration (status 1) only returns: no crash line, the caller goes on.
  velarix::_run_agent([] { return 1; });
  std::string text = log_text();
  EXPECT_NE(text.find("[INFO] velarix-agent: Agent starting via Windows Service\n"),
            std::string::npos);
  // Has to be checked before the throwing routines run, because the log file keeps growing and
  // will contain crash lines afterwards.
  EXPECT_EQ(text.find("crashed"), std::string::npos);

  // An error of the main routine is logged with its text and goes no further.
  EXPECT_NO_THROW(velarix::_run_agent([]() -> int { throw std::runtime_error("no route to server"); }));
  // A thrown int carries no text, which is why the log must say "unknown error" for it.
  EXPECT_NO_THROW(velarix::_run_agent([]() -> int { throw 7; }));
  text = log_text();
  EXPECT_NE(text.find("[ERROR] velarix-agent: Agent crashed: no route to server\n"),
            std::string::npos);
  EXPECT_NE(text.find("[ERROR] velarix-agent: Agent crashed: unknown error\n"), std::string::npos);
  // The logger still points into dir, so it is reset before the directory is removed.
  reset_for_tests();
  fs::remove_all(dir);
}

}  // namespace vx_unit_launcher
