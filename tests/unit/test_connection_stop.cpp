// The connection under stop, hostile peers and unusual settings: every case has a loose
// time bound (seconds) and must end without waiting for what was abandoned.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include "tests/support/fakes.hpp"
#include "velarix_agent/connection.hpp"
#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/net/url.hpp"
#include "velarix_agent/platform/children.hpp"
#include "ws_test_server.hpp"

namespace vx_unit_connection_stop {

namespace {

namespace asio = boost::asio;
using velarix::json;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

velarix::AgentConfig make_config(const std::string& url,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
  env.emplace_back("VX_SERVER_URL", url);
  env.emplace_back("VX_AGENT_TOKEN", "t");
  std::map<std::string, std::string> m(env.begin(), env.end());
  velarix::Host h = velarix::fake_host("Linux", m, "/nonexistent");
  return velarix::AgentConfig(h, "/nonexistent");
}

velarix::InventoryProviders quiet_providers() {
  velarix::InventoryProviders p;
  p.get_system_info = [] { return json{{"agent_version", "2.17.0"}}; };
  p.get_live_metrics = [] { return json{{"cpu_percent", 1.5}}; };
  p.fetch_public_ip = []() -> asio::awaitable<std::optional<std::string>> {
    co_return std::nullopt;
  };
  return p;
}

// Delivers its messages, then waits for more until closed; records what the agent sends.
class FakeWs : public velarix::net::WsConnection {
 public:
  FakeWs(asio::io_context& io, std::vector<std::string> incoming)
      : incoming_(incoming.begin(), incoming.end()), timer_(io) {}
  asio::awaitable<void> send(std::string text) override {
    if (closed_) throw velarix::net::ConnectionClosed("closed");
    sent.push_back(velarix::parse_json_message(text));
    sent_text.push_back(std::move(text));
    co_return;
  }
  asio::awaitable<std::optional<std::string>> receive() override {
    while (incoming_.empty() && !closed_) {
      timer_.expires_at(SteadyClock::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (closed_) co_return std::nullopt;
    std::string m = std::move(incoming_.front());
    incoming_.pop_front();
    co_return m;
  }
  asio::awaitable<void> close() override {
    closed_ = true;
    ++closes;
    timer_.cancel();
    co_return;
  }
  bool is_open() const override { return !closed_; }
  void push(std::string m) {
    incoming_.push_back(std::move(m));
    timer_.cancel();
  }
  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    for (auto& m : sent) n += m.value("type", "") == type;
    return n;
  }
  std::vector<json> sent;
  std::vector<std::string> sent_text;
  int closes = 0;

 private:
  std::deque<std::string> incoming_;
  asio::steady_timer timer_;
  bool closed_ = false;
};

// Runs conn.start() and calls stop() after `stop_after`; returns the seconds from the stop
// to the end of start(), or a negative value when start() did not end within 15 s.
double stop_after(asio::io_context& io, velarix::AgentConnection& conn,
                  std::chrono::milliseconds stop_after) {
  bool ended = false;
  SteadyClock::time_point stopped_at{};
  asio::co_spawn(io, conn.start(), [&](std::exception_ptr) { ended = true; });
  asio::steady_timer t(io);
  t.expires_after(stop_after);
  t.async_wait([&](boost::system::error_code) {
    stopped_at = SteadyClock::now();
    asio::co_spawn(io, conn.stop(), asio::detached);
  });
  const auto deadline = SteadyClock::now() + stop_after + std::chrono::seconds(15);
  while (!ended && SteadyClock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  return ended ? seconds_since(stopped_at) : -1.0;
}

}  // namespace

TEST(ConnectionStop, ToolsRunningAndQueuedAreAbandonedWithoutResults) {
  auto cfg = make_config("ws://127.0.0.1:1", {{"VX_HEARTBEAT_INTERVAL", "1"}});
  velarix::AgentConnection conn(cfg, quiet_providers());
  int started = 0;
  conn.register_tool_handler([&](std::string, json) -> asio::awaitable<json> {
    ++started;
    co_await velarix::sleep_seconds(30);
    co_return json{{"slept", 30}};
  });
  asio::io_context io;
  std::shared_ptr<FakeWs> ws;
  conn.connector =
      [&](std::string, std::shared_ptr<velarix::net::TlsContext>,
          velarix::net::WsOptions) -> asio::awaitable<std::shared_ptr<velarix::net::WsConnection>> {
    std::vector<std::string> in;
    for (int i = 0; i < 4; ++i)
      in.push_back(R"({"type": "execute_tool", "tool_name": "slow", "request_id": )" +
                   std::to_string(i) + "}");
    ws = std::make_shared<FakeWs>(io, in);
    co_return ws;
  };
  const double took = stop_after(io, conn, std::chrono::milliseconds(700));
  velarix::reset_children_for_tests();
  ASSERT_GE(took, 0.0) << "start() did not return after stop()";
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(started, 3);  // the fourth was still queued and is dropped
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->count("tool_result"), 0u);
  EXPECT_EQ(ws->count("system_info"), 1u);
  EXPECT_GE(ws->closes, 1);
  EXPECT_EQ(conn.tasks_left(), 0u);
  // once stopped, a late request on the same connection starts nothing either
  ws->push(R"({"type": "execute_tool", "tool_name": "slow"})");
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(started, 3);
}

TEST(ConnectionStop, AToolPastItsDeadlineIsAnsweredAndLeavesItsSlot) {
  auto cfg = make_config("ws://127.0.0.1:1", {{"VX_HEARTBEAT_INTERVAL", "30"}});
  velarix::AgentConnection conn(cfg, quiet_providers());
  // Three requests stuck in work that no cancellation reaches (a call on a dead mount) hold
  // every slot; the fourth must still run once their deadlines have passed.
  conn.register_tool_handler([](std::string name, json) -> asio::awaitable<json> {
    if (name == "quick") co_return json{{"ok", 1}};
    auto stuck = [] {
      std::this_thread::sleep_for(std::chrono::seconds(6));
      return json{{"late", true}};
    };
    co_return co_await velarix::run_blocking(std::move(stuck));
  });
  conn.request_deadline = [](const std::string& name) -> SteadyClock::duration {
    return name == "stuck" ? std::chrono::seconds(1) : std::chrono::seconds(30);
  };
  asio::io_context io;
  std::shared_ptr<FakeWs> ws;
  conn.connector =
      [&](std::string, std::shared_ptr<velarix::net::TlsContext>,
          velarix::net::WsOptions) -> asio::awaitable<std::shared_ptr<velarix::net::WsConnection>> {
    std::vector<std::string> in;
    for (int i = 0; i < 3; ++i)
      in.push_back(R"({"type": "execute_tool", "tool_name": "stuck", "request_id": )" +
                   std::to_string(i) + "}");
    in.push_back(R"({"type": "execute_tool", "tool_name": "quick", "request_id": 3})");
    ws = std::make_shared<FakeWs>(io, in);
    co_return ws;
  };
  const auto start = SteadyClock::now();
  bool ended = false;
  asio::co_spawn(io, conn.start(), [&](std::exception_ptr) { ended = true; });
  // However the test ends (an assertion returns early), the stuck jobs hold work on `io`: it
  // must outlive them, so the loop runs until they are over before it is destroyed.
  struct DrainAtExit {
    asio::io_context& io;
    velarix::AgentConnection& conn;
    ~DrainAtExit() {
      asio::co_spawn(io, conn.stop(), asio::detached);  // (again, when the test got that far)
      const auto until = SteadyClock::now() + std::chrono::seconds(60);
      while (conn.tasks_left() > 0 && SteadyClock::now() < until)
        io.run_one_for(std::chrono::milliseconds(50));
      // (and until the pool threads have let go of it: it returns once no work is left)
      io.run_for(std::chrono::seconds(2));
    }
  } drain{io, conn};
  // (all four answered well before the stuck work ends at 6 s, even on a loaded machine)
  while ((!ws || ws->count("tool_result") < 4) && seconds_since(start) < 5)
    io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->count("tool_result"), 4u) << "the deadlines did not free the slots in time";
  // (the quick one may answer between two of the time-outs: it starts as the first slot frees)
  std::map<int, json> results;
  for (auto& m : ws->sent)
    if (m.value("type", "") == "tool_result") results[m["request_id"].get<int>()] = m["result"];
  ASSERT_EQ(results.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(results[i], json({{"error", "Tool timed out after 1 seconds"}})) << i;
  EXPECT_EQ(results[3], json({{"ok", 1}}));
  // The stop does not wait for the abandoned work either.
  const auto stopped_at = SteadyClock::now();
  asio::co_spawn(io, conn.stop(), asio::detached);
  while (!ended && seconds_since(stopped_at) < 5) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended);
  EXPECT_LT(seconds_since(stopped_at), 4.0);
  // The left-behind jobs end on their own; nothing more reaches the server.
  while (conn.tasks_left() > 0 && seconds_since(start) < 15)
    io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_EQ(conn.tasks_left(), 0u);
  EXPECT_EQ(ws->count("tool_result"), 4u);
  velarix::reset_children_for_tests();  // the stop marked the agent as stopping
}

TEST(ConnectionStop, HugeHeartbeatIntervalSendsOneBeatAndStopsPromptly) {
  auto cfg = make_config("ws://127.0.0.1:1");
  cfg.heartbeat_interval = 1e10;  // beyond what a clock duration in nanoseconds holds
  velarix::AgentConnection conn(cfg, quiet_providers());
  asio::io_context io;
  std::shared_ptr<FakeWs> ws;
  conn.connector =
      [&](std::string, std::shared_ptr<velarix::net::TlsContext>,
          velarix::net::WsOptions) -> asio::awaitable<std::shared_ptr<velarix::net::WsConnection>> {
    ws = std::make_shared<FakeWs>(io, std::vector<std::string>{});
    co_return ws;
  };
  const double took = stop_after(io, conn, std::chrono::milliseconds(2000));
  ASSERT_GE(took, 0.0);
  EXPECT_LT(took, 3.0);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->count("heartbeat"), 1u);
  velarix::reset_children_for_tests();
}

TEST(ConnectionStop, ReconnectWaitsAreClampedAndEndAtStop) {
  struct Case {
    const char* delay;
    int max_attempts_in_2_5s;
  };
  // a huge delay waits (and a stop ends the wait); a negative one retries once a second
  const Case cases[] = {{"9223372036854775807", 1}, {"-4", 4}, {"0", 4}};
  for (const auto& c : cases) {
    auto cfg = make_config("ws://127.0.0.1:1", {{"VX_RECONNECT_DELAY", c.delay}});
    velarix::AgentConnection conn(cfg, quiet_providers());
    asio::io_context io;
    int attempts = 0;
    conn.connector = [&](std::string, std::shared_ptr<velarix::net::TlsContext>,
                         velarix::net::WsOptions)
        -> asio::awaitable<std::shared_ptr<velarix::net::WsConnection>> {
      ++attempts;
      throw std::runtime_error("refused");
      co_return nullptr;
    };
    const double took = stop_after(io, conn, std::chrono::milliseconds(2500));
    ASSERT_GE(took, 0.0) << c.delay;
    EXPECT_LT(took, 2.0) << c.delay;
    EXPECT_GE(attempts, 1) << c.delay;
    EXPECT_LE(attempts, c.max_attempts_in_2_5s) << c.delay;
    velarix::reset_children_for_tests();
  }
  // doubling never overflows, either way
  std::int64_t d = -3;
  for (int i = 0; i < 80; ++i) d = velarix::_next_reconnect_delay(d, false, 30);
  EXPECT_EQ(d, INT64_MIN);
}

TEST(ConnectionStop, StopDuringAnOpeningTheServerHolds) {
  vx_test::WsPeer peer([](vx_test::WsPeer& p) {
    p.read_request();
    p.hold();  // never answers the upgrade
  });
  auto cfg = make_config(peer.url());
  velarix::AgentConnection conn(cfg, quiet_providers());
  conn.ws_options.open_timeout = std::chrono::seconds(60);
  asio::io_context io;
  const double took = stop_after(io, conn, std::chrono::milliseconds(700));
  ASSERT_GE(took, 0.0);
  EXPECT_LT(took, 2.0);
  EXPECT_NE(peer.request_seen().find("GET /ws/agent/control?token=t "), std::string::npos);
  velarix::reset_children_for_tests();
}

TEST(ConnectionStop, HostileMessagesAreHandledAndTheLoopGoesOn) {
  auto cfg = make_config("ws://127.0.0.1:1", {{"VX_HEARTBEAT_INTERVAL", "60"}});
  velarix::AgentConnection conn(cfg, quiet_providers());
  conn.register_tool_handler([](std::string, json params) -> asio::awaitable<json> {
    co_return json{{"params", params}};
  });
  asio::io_context io;
  std::shared_ptr<FakeWs> ws;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_type;
  for (int i = 0; i < 50000; ++i) deep_type += R"({"type": )";
  conn.connector =
      [&](std::string, std::shared_ptr<velarix::net::TlsContext>,
          velarix::net::WsOptions) -> asio::awaitable<std::shared_ptr<velarix::net::WsConnection>> {
    ws = std::make_shared<FakeWs>(
        io,
        std::vector<std::string>{
            deep,
            R"({"type": "execute_tool", "tool_name": "x", "params": )" + deep + "}",
            deep_type + "1" + std::string(50000, '}'),
            R"({"type": "chat_message", "sender_name": "Eve\nforged", "content": "a\r\nb"})",
            R"({"type": "execute_tool", "tool_name": "x", "request_id": 1180591620717411303424,)"
            R"( "params": {"n": NaN, "i": -Infinity, "big": -99999999999999999999999}})",
        });
    co_return ws;
  };
  const double took = stop_after(io, conn, std::chrono::milliseconds(1500));
  ASSERT_GE(took, 0.0);
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->count("tool_result"), 1u);
  EXPECT_EQ(ws->sent_text.back(),
            R"({"type": "tool_result", "request_id": 1180591620717411303424, "result": )"
            R"({"params": {"n": NaN, "i": -Infinity, "big": -99999999999999999999999}}})");
  velarix::reset_children_for_tests();
}

// ---- the WebSocket client against peers that misbehave ----

namespace {

template <typename F>
void run_client(F body, std::chrono::seconds bound = std::chrono::seconds(20)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  const auto deadline = SteadyClock::now() + bound;
  while (!done && SteadyClock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(done) << "the client did not finish";
  if (error) std::rethrow_exception(error);
}

}  // namespace

TEST(WsClient, ServerCloseEndsReadingWithinTheBoundEvenWhenTcpIsHeld) {
  struct Case {
    std::optional<std::uint16_t> code;
    bool normal;
  };
  const Case cases[] = {{std::nullopt, true}, {1000, true}, {1001, true}, {1011, false}};
  for (const auto& c : cases) {
    vx_test::WsPeer peer([&](vx_test::WsPeer& p) {
      p.accept_upgrade();
      p.send_close(c.code);
      p.read_until_close();
      p.hold();  // keeps TCP open after the closing handshake
    });
    velarix::net::WsOptions o;
    o.close_timeout = std::chrono::seconds(1);
    const auto start = SteadyClock::now();
    bool normal = false;
    run_client([&]() -> asio::awaitable<void> {
      auto ws = co_await velarix::net::ws_connect(peer.url() + "/x", nullptr, o);
      try {
        normal = !(co_await ws->receive()).has_value();
      } catch (const velarix::net::ConnectionClosed&) {
        normal = false;
      }
    });
    EXPECT_EQ(normal, c.normal) << (c.code ? *c.code : 1005);
    EXPECT_LT(seconds_since(start), 4.0) << (c.code ? *c.code : 1005);
  }
}

TEST(WsClient, CloseFinishesWithManyMessagesQueuedBeforeAnyReceive) {
  vx_test::WsPeer peer([](vx_test::WsPeer& p) {
    p.accept_upgrade();
    for (int i = 0; i < 20; ++i) p.send_text(R"({"type": "heartbeat_ack"})");
    p.read_until_close();
    p.send_close(1000);
    p.close_tcp();
  });
  velarix::net::WsOptions o;
  o.close_timeout = std::chrono::seconds(10);  // the close must not need its time-out
  const auto start = SteadyClock::now();
  run_client([&]() -> asio::awaitable<void> {
    auto ws = co_await velarix::net::ws_connect(peer.url(), nullptr, o);
    co_await velarix::sleep_seconds(0.5);  // the reader fills its queue and pauses
    co_await ws->close();
    EXPECT_FALSE(ws->is_open());
  });
  EXPECT_LT(seconds_since(start), 4.0);
}

TEST(WsClient, CloseWithAPausedReaderEndsAtTheClosingBoundWhenThePeerNeverAnswers) {
  // The reader waits for room until the close, then reads (and drops) what comes on the way
  // to the close frame; the peer neither reads nor answers, and only the closing bound ends
  // the connection, as a normal close.
  vx_test::WsPeer peer([](vx_test::WsPeer& p) {
    p.accept_upgrade();
    for (int i = 0; i < 20; ++i) p.send_text(R"({"type": "heartbeat_ack"})");
    p.hold();
  });
  velarix::net::WsOptions o;
  o.close_timeout = std::chrono::seconds(1);
  double close_took = -1;
  std::optional<std::string> first;
  bool normal_end = false;
  run_client([&]() -> asio::awaitable<void> {
    auto ws = co_await velarix::net::ws_connect(peer.url(), nullptr, o);
    co_await velarix::sleep_seconds(0.5);  // the reader fills its queue and pauses
    const auto start = SteadyClock::now();
    co_await ws->close();
    close_took = seconds_since(start);
    EXPECT_FALSE(ws->is_open());
    // What was queued before the close is still there; then the end, which was ours.
    first = co_await ws->receive();
    for (int i = 0; i < 20; ++i)
      if (!(co_await ws->receive())) {
        normal_end = true;
        break;
      }
    std::string late = "late";
    try {
      co_await ws->send(std::move(late));
      ADD_FAILURE() << "a send after the end went through";
    } catch (const velarix::net::ConnectionClosed&) {
    }
  });
  EXPECT_GE(close_took, 0.9);
  EXPECT_LT(close_took, 4.0);
  EXPECT_EQ(first, R"({"type": "heartbeat_ack"})");
  EXPECT_TRUE(normal_end);
}

TEST(WsClient, PeerThatStopsReadingIsLeftAtThePingDeadline) {
  vx_test::WsPeer peer(
      [](vx_test::WsPeer& p) {
        p.accept_upgrade();
        p.hold();  // reads nothing more: our writes fill its window and block
      },
      4096);
  velarix::net::WsOptions o;
  o.ping_interval = std::chrono::milliseconds(300);
  o.ping_timeout = std::chrono::milliseconds(700);
  const auto start = SteadyClock::now();
  bool closed = false;
  run_client([&]() -> asio::awaitable<void> {
    auto ws = co_await velarix::net::ws_connect(peer.url(), nullptr, o);
    const std::string chunk(256 * 1024, 'x');
    try {
      for (int i = 0; i < 4000; ++i) co_await ws->send(chunk);
    } catch (const velarix::net::ConnectionClosed&) {
      closed = true;
    }
    // the reading side sees the keep-alive failure too
    try {
      (void)co_await ws->receive();
    } catch (const velarix::net::ConnectionClosed& e) {
      EXPECT_NE(std::string(e.what()).find("keepalive"), std::string::npos) << e.what();
    }
  });
  EXPECT_TRUE(closed);
  EXPECT_LT(seconds_since(start), 8.0);
}

TEST(WsUrl, SchemesInAnyCaseAndHashInTheTarget) {
  using velarix::net::parse_url;
  EXPECT_EQ(parse_url("WSS://Example.org/a").scheme, "wss");
  EXPECT_TRUE(parse_url("WsS://h:9/a").secure());
  EXPECT_EQ(parse_url("Ws://h/a").port, "80");
  // a '#' in a WebSocket URL is data (a token may hold it) and goes out encoded
  const auto u = parse_url("ws://h:1/ws/agent/control?token=a#b%41 c");
  EXPECT_EQ(velarix::net::encode_request_target(u.target), "/ws/agent/control?token=a%23b%41%20c");
  EXPECT_EQ(parse_url("https://h/p?q#frag").target, "/p?q");  // HTTP keeps the usual rule
  auto cfg = make_config("WSS://127.0.0.1:1");
  velarix::AgentConnection conn(cfg, {});
  EXPECT_NE(conn._get_ssl_context(), nullptr);
}

}  // namespace vx_unit_connection_stop
