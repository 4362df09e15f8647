#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "velarix_agent/connection.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/children.hpp"
#include "tests/support/fakes.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/logging.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_connection {

using velarix::_is_network_error;
using velarix::_next_reconnect_delay;

namespace {

// The waits of a run of failures as the connection loop computes them.
std::vector<std::int64_t> waits(std::int64_t first, std::int64_t max_delay,
                                const std::vector<bool>& network) {
  std::vector<std::int64_t> out;
  std::int64_t delay = first;
  for (bool n : network) {
    out.push_back(delay);
    delay = _next_reconnect_delay(delay, n, max_delay);
  }
  return out;
}

template <typename E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

}  // namespace

TEST(Backoff, SequencesWithTheDefaults) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(waits(2, 30, std::vector<bool>(7, false)), (V{2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(waits(2, 30, std::vector<bool>(6, true)), (V{2, 4, 8, 10, 10, 10}));
  // a network error after the waits reached 30 still waits 30, the next wait is 10
  EXPECT_EQ(waits(2, 30, {false, false, false, false, false, true, true}),
            (V{2, 4, 8, 16, 30, 30, 10}));
  EXPECT_EQ(_next_reconnect_delay(5, false, 3), 3);
  EXPECT_EQ(_next_reconnect_delay(INT64_MAX, false, INT64_MAX), INT64_MAX);
}

TEST(NetworkErrors, Classification) {
  namespace se = boost::system;
  namespace ae = boost::asio::error;
  struct Case {
    std::exception_ptr error;
    bool network;
    const char* what;
  };
  const Case cases[] = {
      {ptr(se::system_error(ae::host_not_found)), true, "resolution"},
      {ptr(se::system_error(ae::host_not_found_try_again)), true, "resolution retry"},
      {ptr(se::system_error(ae::service_not_found)), true, "addrinfo"},
      {ptr(se::system_error(se::error_code(8, se::system_category()))), true, "errno 8"},
      {ptr(se::system_error(se::error_code(49, se::system_category()))), true, "errno 49"},
      {ptr(se::system_error(se::error_code(51, se::system_category()))), true, "errno 51"},
      {ptr(se::system_error(se::error_code(60, se::system_category()))), true, "errno 60"},
      {ptr(se::system_error(se::error_code(64, se::system_category()))), true, "errno 64"},
      {ptr(se::system_error(se::error_code(65, se::system_category()))), true, "errno 65"},
      {ptr(std::system_error(65, std::generic_category())), true, "std errno 65"},
      {ptr(se::system_error(ae::connection_refused)), false, "refused"},
      {ptr(se::system_error(ae::connection_reset)), false, "reset"},
      {ptr(se::system_error(ae::network_unreachable)), false, "Linux ENETUNREACH (101)"},
      {ptr(se::system_error(boost::beast::error::timeout)), false, "beast timeout"},
      {ptr(velarix::net::OpenTimeout()), false, "own time-out"},
      {ptr(velarix::net::HandshakeRejected(403)), false, "HTTP rejection"},
      {ptr(std::runtime_error("certificate verify failed")), false, "TLS"},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_network_error(c.error), c.network) << c.what;
}

TEST(ControlUrl, TokenAndTrailingSlashKept) {
  velarix::Host h = velarix::fake_host(
      "Linux", {{"VX_SERVER_URL", "ws://h:1/"}, {"VX_AGENT_TOKEN", "a&b c"}}, "/nonexistent");
  velarix::AgentConfig cfg(h, "/nonexistent");
  velarix::AgentConnection c(cfg, {});
  EXPECT_EQ(c.control_url(), "ws://h:1//ws/agent/control?token=a&b c");
  EXPECT_EQ(c._get_ssl_context(), nullptr);
}

// ---- message dispatch against a scripted connection ----


namespace {

namespace asio = boost::asio;
using velarix::json;

// Delivers the scripted messages, records what the agent sends, and ends normally once
// `expected_sends` messages have been sent.
class ScriptedWs : public velarix::net::WsConnection {
 public:
  ScriptedWs(asio::io_context& io, std::vector<std::string> incoming, std::size_t expected_sends)
      : incoming_(incoming.begin(), incoming.end()), expected_(expected_sends), timer_(io) {}
  asio::awaitable<void> send(std::string text) override {
    if (closed_) throw velarix::net::ConnectionClosed("closed");
    sent.push_back(json::parse(text));
    timer_.cancel();
    co_return;
  }
  asio::awaitable<std::optional<std::string>> receive() override {
    if (!incoming_.empty()) {
      std::string m = incoming_.front();
      incoming_.pop_front();
      co_return m;
    }
    while (sent.size() < expected_) {
      timer_.expires_after(std::chrono::seconds(5));
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;  // waited long enough: give up
    }
    closed_ = true;
    co_return std::nullopt;
  }
  asio::awaitable<void> close() override {
    closed_ = true;
    co_return;
  }
  bool is_open() const override { return !closed_; }
  std::vector<json> sent;

 private:
  std::deque<std::string> incoming_;
  std::size_t expected_;
  asio::steady_timer timer_;
  bool closed_ = false;
};

}  // namespace

TEST(Dispatch, MessagesOfEveryKind) {
  velarix::Host h = velarix::fake_host(
      "Linux", {{"VX_AGENT_TOKEN", "t"}, {"VX_HEARTBEAT_INTERVAL", "1"}}, "/nonexistent");
  velarix::AgentConfig cfg(h, "/nonexistent");
  velarix::InventoryProviders p;
  p.get_system_info = [] { return json{{"agent_version", "2.17.0"}}; };
  p.get_live_metrics = [] { return json{{"cpu_percent", 1.5}}; };
  p.fetch_public_ip = []() -> asio::awaitable<std::optional<std::string>> { co_return "203.0.113.7"; };
  velarix::AgentConnection conn(cfg, p);
  std::vector<std::pair<std::string, json>> calls;
  conn.register_tool_handler([&](std::string name, json params) -> asio::awaitable<json> {
    calls.emplace_back(name, params);
    if (name == "boom") throw std::runtime_error("kaboom");
    co_return json{{"ok", name}};
  });
  asio::io_context io;
  std::shared_ptr<ScriptedWs> ws;
  int connects = 0;
  conn.connector = [&](std::string, std::shared_ptr<velarix::net::TlsContext>,
                       velarix::net::WsOptions) -> asio::awaitable<std::shared_ptr<velarix::net::WsConnection>> {
    if (++connects > 1) {
      co_await conn.stop();
      throw std::runtime_error("done");
    }
    ws = std::make_shared<ScriptedWs>(
        io,
        std::vector<std::string>{
            R"({"type": "heartbeat_ack"})",
            R"({"type": "execute_tool", "request_id": 5, "tool_name": "a", "params": {"x": 1}})",
            R"({"type": "execute_tool", "tool_name": "b", "params": null})",
            R"({"type": "execute_tool", "request_id": "r", "tool_name": "boom"})",
            R"({"type": "chat_message", "content": "hello"})",
            R"(not json)",
            R"([1])",
            R"({"type": 7})",
        },
        // system_info, ip_public update, heartbeat, three results
        6);
    co_return ws;
  };
  velarix::logging::reset_for_tests();
  asio::co_spawn(io, conn.start(), asio::detached);
  io.run_for(std::chrono::seconds(20));
  velarix::reset_children_for_tests();  // the stop refused new children
  ASSERT_TRUE(ws);
  ASSERT_GE(ws->sent.size(), 6u);
  EXPECT_EQ(velarix::json_text(ws->sent[0]), R"({"type": "system_info", "data": {"agent_version": "2.17.0"}})");
  std::vector<json> results, others;
  for (auto& m : ws->sent) (m["type"] == "tool_result" ? results : others).push_back(m);
  ASSERT_EQ(results.size(), 3u);
  auto find = [&](const json& id) {
    for (auto& r : results)
      if (r["request_id"] == id) return r["result"];
    return json();
  };
  EXPECT_EQ(find(5), (json{{"ok", "a"}}));
  EXPECT_EQ(find(nullptr), (json{{"ok", "b"}}));
  EXPECT_EQ(find("r"), (json{{"error", "kaboom"}}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].second, json::object());
  bool saw_ip = false, saw_beat = false;
  for (auto& m : others) {
    saw_ip |= velarix::json_text(m) == R"({"type": "system_info", "data": {"ip_public": "203.0.113.7"}})";
    saw_beat |= velarix::json_text(m) == R"({"type": "heartbeat", "data": {"cpu_percent": 1.5}})";
  }
  EXPECT_TRUE(saw_ip);
  EXPECT_TRUE(saw_beat);
  EXPECT_EQ(velarix::cached_public_ip(), "203.0.113.7");
}

}  // namespace vx_unit_connection
