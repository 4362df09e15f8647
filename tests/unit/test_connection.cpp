/*
 * Checks the agent's control connection without a network: reconnect waits, error classification,
 * the control URL, message dispatch and the size limit on tool results. The first three call the
 * code directly. The dispatch and result tests run the real connection loop on an io_context, with
 * a connector that first hands out a ScriptedWs and on its second call stops the agent, so that
 * start() can end. The scripted connection feeds requests in and collects the replies, and the
 * assertions run on those replies once the loop has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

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

#include "tool_support.hpp"

namespace vx_unit_connection {

using velarix::_is_network_error;
using velarix::_next_reconnect_delay;

namespace {

// The waits of a run of failures as the connection loop computes them.
std::vector<std::int64_t> waits(std::int64_t first, std::int64_t max_delay,
                                const std::vector<bool>& network) {
  // Each wait is recorded before the next is computed, so the kind of failure n affects the entry
  // after it and not its own. The result has one entry per failure, the first being `first`
  // unchanged.
  std::vector<std::int64_t> out;
  std::int64_t delay = first;
  for (bool n : network) {
    out.push_back(delay);
    delay = _next_reconnect_delay(delay, n, max_delay);
  }
  return out;
}

// The error keeps its static type E inside the exception_ptr. Pass the concrete class, since an
// error passed as a base type would be sliced and then classified as that base.
template <typename E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

}  // namespace

TEST(Backoff, SequencesWithTheDefaults) {
  using V = std::vector<std::int64_t>;
  // The wait doubles up to max_delay: after 16 comes 32, which is cut to 30 and stays there.
  EXPECT_EQ(waits(2, 30, std::vector<bool>(7, false)), (V{2, 4, 8, 16, 30, 30, 30}));
  // Network errors have a lower ceiling of 10 although max_delay is 30: after 8 comes 16, cut to
  // 10.
  EXPECT_EQ(waits(2, 30, std::vector<bool>(6, true)), (V{2, 4, 8, 10, 10, 10}));
  // a network error after the waits reached 30 still waits 30, the next wait is 10
  EXPECT_EQ(waits(2, 30, {false, false, false, false, false, true, true}),
            (V{2, 4, 8, 16, 30, 30, 10}));
  // A starting delay already above the maximum is brought down to it: 5 would double to 10 and
  // becomes 3.
  EXPECT_EQ(_next_reconnect_delay(5, false, 3), 3);
  // Doubling must saturate here, because a plain multiplication by 2 would overflow a signed
  // 64-bit integer, which is undefined behaviour in C++.
  EXPECT_EQ(_next_reconnect_delay(INT64_MAX, false, INT64_MAX), INT64_MAX);
}

// System errors count as network errors by their number, and the refused and reset rows show that
// not every socket failure qualifies. The number 65 is tried as both a Boost and a standard
// system_error because neither class derives from the other, so catching one does not catch the
// other. The plain runtime_error row shows that their common base class is not enough.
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
  // Storing the message before cancelling the timer lets a receive() that is waiting wake up and
  // see the new count. When nothing waits, the cancel has no effect and the count alone carries
  // the news.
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
    // A cancelled wait sets ec, which means a send happened, so the count is checked again. An
    // empty ec means five seconds passed without a send. Each pass restarts the timer, so the
    // bound applies to the silence between sends and not to the whole round.
    while (sent.size() < expected_) {
      timer_.expires_after(std::chrono::seconds(5));
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;  // waited long enough: give up
    }
    // From here on send() throws ConnectionClosed, so `sent` no longer grows, and the empty
    // optional reports a normal end to the reader.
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
    // The call is recorded before the throw, so the failing tool is counted in `calls` too.
    calls.emplace_back(name, params);
    if (name == "boom") throw std::runtime_error("kaboom");
    co_return json{{"ok", name}};
  });
  asio::io_context io;
  std::shared_ptr<ScriptedWs> ws;
  int connects = 0;
  conn.connector = [&](std::string, std::shared_ptr<velarix::net::TlsContext>,
                       velarix::net::WsOptions) -> asio::awaitable<std::shared_ptr<velarix::net::WsConnection>> {
    // The second call means that the first round is over and the loop is reconnecting. Without the
    // stop, start() would go on retrying until the run_for bound; the throw leaves the connector,
    // which has no connection to return.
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
  // Returns early once no work is left; the 20 seconds only bound a loop that fails to end.
  io.run_for(std::chrono::seconds(20));
  velarix::reset_children_for_tests();  // the stop refused new children
  ASSERT_TRUE(ws);
  // At least six rather than exactly six, because the heartbeat repeats every second and a slow
  // run can send more than one.
  ASSERT_GE(ws->sent.size(), 6u);
  EXPECT_EQ(velarix::json_text(ws->sent[0]), R"({"type": "system_info", "data": {"agent_version": "2.17.0"}})");
  std::vector<json> results, others;
  for (auto& m : ws->sent) (m["type"] == "tool_result" ? results : others).push_back(m);
  ASSERT_EQ(results.size(), 3u);
  // Looks results up by request id, so the checks don't depend on the order in which the tools
  // finish. An unknown id yields a null value, which then fails the comparison.
  auto find = [&](const json& id) {
    for (auto& r : results)
      if (r["request_id"] == id) return r["result"];
    return json();
  };
  EXPECT_EQ(find(5), (json{{"ok", "a"}}));
  // The request sent without an id is answered under a null id.
  EXPECT_EQ(find(nullptr), (json{{"ok", "b"}}));
  // An exception from the handler becomes an error result with its message, and the request is
  // still answered.
  EXPECT_EQ(find("r"), (json{{"error", "kaboom"}}));
  ASSERT_EQ(calls.size(), 3u);
  // The second request had null as its params; the handler receives an empty object instead.
  EXPECT_EQ(calls[1].second, json::object());
  // The address update and the heartbeat may come in either order and among the results, so each
  // is searched for in the whole list.
  bool saw_ip = false, saw_beat = false;
  for (auto& m : others) {
    saw_ip |= velarix::json_text(m) == R"({"type": "system_info", "data": {"ip_public": "203.0.113.7"}})";
    saw_beat |= velarix::json_text(m) == R"({"type": "heartbeat", "data": {"cpu_percent": 1.5}})";
  }
  EXPECT_TRUE(saw_ip);
  EXPECT_TRUE(saw_beat);
  EXPECT_EQ(velarix::cached_public_ip(), "203.0.113.7");
}

// ---- long results ----

namespace {

// One connection round: the requests go to a tool handler that answers with `answer(tool)`,
// and the round ends once every result is in. Results by request id, and how often memory
// was given back.
struct Round {
  std::map<std::string, json> results;
  int releases = 0;
};

// Requests get the ids r0, r1 and so on in the order of `tools`, which is how callers match
// results to tools. Without a limit the connection keeps its default. If the round breaks off
// early, the result map is just shorter, so callers check its size first.
Round run_round(const std::vector<std::string>& tools,
                const std::function<json(const std::string&)>& answer,
                std::optional<std::size_t> limit = std::nullopt) {
  velarix::Host h = velarix::fake_host("Linux", {{"VX_AGENT_TOKEN", "t"}}, "/nonexistent");
  velarix::AgentConfig cfg(h, "/nonexistent");
  cfg.heartbeat_interval = std::nullopt;  // one heartbeat: no second one to give memory back
  velarix::InventoryProviders p;
  p.get_system_info = [] { return json{{"agent_version", "2.17.0"}}; };
  p.get_live_metrics = [] { return json{{"cpu_percent", 1.5}}; };
  p.fetch_public_ip = []() -> asio::awaitable<std::optional<std::string>> {
    // No address means no second system_info message, which is why the expected count below is 2
    // plus the number of tools.
    co_return std::nullopt;
  };
  velarix::AgentConnection conn(cfg, p);
  if (limit) conn.max_result_bytes = *limit;
  std::atomic<int> releases{0};
  conn.release_memory = [&releases] { ++releases; };
  conn.register_tool_handler(
      [&](std::string name, json) -> asio::awaitable<json> { co_return answer(name); });
  std::vector<std::string> incoming;
  for (std::size_t i = 0; i < tools.size(); ++i)
    incoming.push_back(velarix::json_text(json{{"type", "execute_tool"},
                                               {"request_id", "r" + std::to_string(i)},
                                               {"tool_name", tools[i]}}));
  asio::io_context io;
  std::shared_ptr<ScriptedWs> ws;
  int connects = 0;
  conn.connector =
      [&](std::string, std::shared_ptr<velarix::net::TlsContext>,
          velarix::net::WsOptions) -> asio::awaitable<std::shared_ptr<velarix::net::WsConnection>> {
    if (++connects > 1) {
      co_await conn.stop();
      throw std::runtime_error("done");
    }
    // system_info, the heartbeat, the results
    ws = std::make_shared<ScriptedWs>(io, incoming, 2 + tools.size());
    co_return ws;
  };
  asio::co_spawn(io, conn.start(), asio::detached);
  io.run_for(std::chrono::seconds(30));
  velarix::reset_children_for_tests();
  Round out;
  if (ws)
    for (const json& m : ws->sent)
      if (m["type"] == "tool_result") out.results[m["request_id"].get<std::string>()] = m["result"];
  out.releases = releases;
  return out;
}

// n counts repetitions of `unit`, not bytes: 8 times a two-byte character gives 16 bytes of text.
json text_of(std::size_t n, const char* unit = "x") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return json{{"data", s}};
}

}  // namespace

TEST(LongResults, ReplacedAboveTheLimit) {
  // The limit is inclusive. 40 characters plus the 12 bytes around them make 52 and pass; 41 make
  // 53 and are replaced by an error that gives both numbers. The escaped case would be only 28
  // bytes as raw UTF-8, but as written it is 48 + 12 = 60 and is refused.
  const std::size_t limit = velarix::json_text(text_of(40)).size();  // {"data": "x...x"}: 52
  ASSERT_EQ(limit, 52u);
  struct Case {
    const char* tool;
    json result;
    json sent;
  };
  const Case cases[] = {
      {"fits", text_of(40), text_of(40)},
      {"over", text_of(41), json{{"error", "Result too large: 53 bytes (limit 52)"}}},
      // the limit counts the text as written: 16 bytes of UTF-8, 48 of escapes
      {"escaped", text_of(8, "\xc3\xa9"), json{{"error", "Result too large: 60 bytes (limit 52)"}}},
      {"small", json::object(), json::object()},
  };
  std::vector<std::string> tools;
  for (const Case& c : cases) tools.push_back(c.tool);
  vx_test::LogCapture log;
  const Round r = run_round(
      tools,
      [&](const std::string& name) {
        for (const Case& c : cases)
          if (name == c.tool) return c.result;
        return json();
      },
      limit);
  ASSERT_EQ(r.results.size(), tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i)
    EXPECT_EQ(r.results.at("r" + std::to_string(i)), cases[i].sent) << cases[i].tool;
  const std::string text = log.text();
  EXPECT_NE(text.find("[ERROR] velarix-agent: Tool result too large: over (53 bytes, limit 52)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("too large: fits"), std::string::npos);
  // Nothing long was written: memory was given back after the connect round only.
  EXPECT_EQ(r.releases, 1);
}

// The huge text is sized to be one byte over the default limit once wrapped: 16777216 + 1 - 12
// characters plus 12 make 16777217. The long one is twice the release threshold and must stay
// below the limit, or it would be replaced as well and the check of its length would fail.
TEST(LongResults, DefaultLimitAndMemoryGivenBack) {
  // {"data": "..."} is 12 bytes around the text
  const std::size_t over = velarix::MAX_TOOL_RESULT_BYTES + 1 - 12;
  const std::size_t long_fit = 2 * velarix::RELEASE_AFTER_RESULT_BYTES;
  const Round r = run_round({"huge", "long", "small"}, [&](const std::string& name) {
    if (name == "huge") return text_of(over);
    if (name == "long") return text_of(long_fit);
    return json{{"ok", true}};
  });
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results.at("r0"),
            (json{{"error", "Result too large: 16777217 bytes (limit 16777216)"}}));
  EXPECT_EQ(r.results.at("r1")["data"].get<std::string>().size(), long_fit);
  EXPECT_EQ(r.results.at("r2"), (json{{"ok", true}}));
  // The connect round, then the two long texts (the one replaced too); not the small one.
  EXPECT_EQ(r.releases, 3);
}

}  // namespace vx_unit_connection
