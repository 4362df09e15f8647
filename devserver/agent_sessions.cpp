/*
 * Serves the agent's control channel from the accepted socket to the closed connection. serve adds
 * TLS when a certificate is configured, then agent_session checks the upgrade request and its
 * token, registers the session and reads messages until the connection ends. on_message
 * acknowledges heartbeats and hands a tool_result to the waiter that run_tool left in the session
 * under the same request id. Commands reach a session through find and send_to, and a semaphore in
 * the session keeps its writes apart.
 */
#include "devserver/agent_sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>

#include "devserver/output.hpp"
#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/net/url.hpp"

namespace velarix::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaits with this token return the error code in a tuple instead of throwing, so each caller has
// to look at it or drop it knowingly.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One WebSocket connection over plain TCP or TLS; the Session base lets sessions_ hold both kinds.
// Beast allows one write at a time on a stream, yet a heartbeat_ack and a tool request can be sent
// by different coroutines, so send and close both take the single permit of lock first.
template <typename Stream>
class WsSession : public Session {
 public:
  explicit WsSession(Stream&& s) : ws(std::move(s)) {}
  // The text is taken by value so that it lives in the coroutine frame until the write completes.
  // A failed write throws; send_to turns that into false.
  asio::awaitable<void> send(std::string text) override {
    co_await lock.acquire();
    SemaphoreGuard g(lock);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
    if (ec) throw boost::system::system_error(ec);
  }
  asio::awaitable<void> close() override {
    co_await lock.acquire();
    SemaphoreGuard g(lock);
    co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
  }
  websocket::stream<Stream> ws;
  AsyncSemaphore lock{1};
};

}  // namespace

// Sets why only when it refuses. "?token=" must open the query, and everything after it counts as
// the token: "?token=abc&x=1" is the token "abc&x=1". A target without '?' leaves q at npos, so
// the whole target is compared with the path and then refused for having no token.
bool AgentSessions::token_ok(const std::string& target, std::string& why) const {
  const std::string path = "/ws/agent/control";
  auto q = target.find('?');
  if (target.substr(0, q) != path) {
    why = "unknown path";
    return false;
  }
  const std::string key = "?token=";
  if (q == std::string::npos || target.compare(q, key.size(), key) != 0) {
    why = "no token";
    return false;
  }
  // Compared as sent, never percent-decoded: "a%41b" is the token "a%41b".
  const std::string token = target.substr(q + key.size());
  // With no tokens configured, only an empty token passes, and "?token=" must still be there.
  bool accepted = s_.tokens.empty() && token.empty();
  // Each token as the agent writes it into its request line.
  for (const auto& t : s_.tokens) accepted |= net::encode_request_target(t) == token;
  if (!accepted) {
    why = "token not accepted";
    return false;
  }
  return true;
}

asio::awaitable<void> AgentSessions::serve(tcp::socket sock) {
  if (!s_.tls_cert.empty()) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls_);
    // Bounds the handshake, so a peer that connects and stays silent does not hold the coroutine.
    // agent_session sets a new limit for the request.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (ec) {
      // Connection 0, because a number is given out only in agent_session, after the handshake.
      json e = event(0, "tls_failed");
      e["error"] = ec.message();
      print_line(e);
      co_return;
    }
    co_await agent_session(std::move(stream));
  } else {
    co_await agent_session(beast::tcp_stream(std::move(sock)));
  }
}

template <typename Stream>
asio::awaitable<void> AgentSessions::agent_session(Stream stream) {
  // Taken before the request is read, so a connection that drops early uses up a number without a
  // line being printed, and the numbers seen can have gaps.
  const int conn = ++next_conn_;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [rec, rn] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
  if (rec) co_return;
  const std::string target(req.target());
  std::string why;
  // For a request that is no upgrade token_ok is not called and why stays empty, which is how the
  // reply below picks its text.
  if (!websocket::is_upgrade(req) || !token_ok(target, why)) {
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "Forbidden: " + (why.empty() ? std::string("not a WebSocket upgrade") : why);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, tuple_awaitable);
    json e = event(conn, "rejected");
    e["status"] = 403;
    e["target"] = target;
    e["reason"] = why;
    print_line(e);
    co_return;
  }
  // The stream's own 30-second timer has to be off before the WebSocket layer takes over with its
  // own limits, or it would cut an idle but healthy connection.
  beast::get_lowest_layer(stream).expires_never();
  error_code peer_ec;
  // Read before the stream is moved into the session. The peer may already be gone, so the error
  // is kept and an empty address is shown instead of throwing.
  const auto peer = beast::get_lowest_layer(stream).socket().remote_endpoint(peer_ec);
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream));
  // 64 MiB; a larger message fails the read and so ends the connection.
  session->ws.read_message_max(64 * 1024 * 1024);
  // The closing handshake is bounded: an agent that never answers our close frame cannot
  // hold the close request (and its connection) for ever. No pings, no idle limit.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(5);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  session->ws.set_option(limits);
  // The upgrade request has already been read from the stream, so it is passed in rather than
  // awaited again.
  auto [aec] = co_await session->ws.async_accept(req, tuple_awaitable);
  if (aec) co_return;
  json e = event(conn, "connected");
  e["target"] = target;
  print_line(e);
  console_.connected(conn, e["time"].get<double>(), peer_ec ? "" : peer.address().to_string());
  // The close finishes before the session is registered; the loop below still runs, and its
  // failing read prints the "closed" line.
  if (s_.close_after_accept) {
    co_await session->close();
  }
  sessions_[conn] = session;
  // Not set back when the connection ends: if 1 and 2 are open and 2 closes, "latest" still means
  // 2 and find returns null.
  latest_ = conn;
  for (;;) {
    beast::flat_buffer msg;
    auto [ec, n] = co_await session->ws.async_read(msg, tuple_awaitable);
    if (ec) {
      json c = event(conn, "closed");
      // After a close the server started, the read ends as aborted; the agent's answer
      // to it is in reason(), and that is how the connection ended.
      const auto answered = static_cast<int>(session->ws.reason().code);
      if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && answered)) {
        c["code"] = answered;
      } else {
        c["code"] = nullptr;
        c["error"] = ec.message();
      }
      print_line(c);
      console_.closed(conn, c["time"].get<double>(), c["code"]);
      break;
    }
    co_await on_message(conn, *session, beast::buffers_to_string(msg.data()));
  }
  // Removed before the waiters are answered, so that a later run_tool gets "no_agent" instead of
  // adding a waiter that no read loop would answer. The empty value makes a pending run_tool
  // report "closed".
  sessions_.erase(conn);
  // Requests still waiting for a result get their answer now, not at their time-out.
  for (auto& [_, waiter] : session->waiters) waiter.set_value(std::nullopt);
}

// Text that does not parse is printed as "raw" and leaves msg null, so it stops at the is_object
// check, as does valid JSON such as [1].
asio::awaitable<void> AgentSessions::on_message(int conn, Session& session, std::string text) {
  json line = json::object();
  line["conn"] = conn;
  line["time"] = now_seconds();
  json msg;
  try {
    msg = parse_json_message(text);  // big integers and NaN printed as sent
    line["message"] = msg;
  } catch (const std::exception&) {
    line["raw"] = text;
  }
  print_line(line);
  if (!msg.is_object()) co_return;
  console_.message(conn, line["time"].get<double>(), msg);
  const auto type_it = msg.find("type");
  const std::string type =
      type_it != msg.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  if (type == "heartbeat") {
    // A failed acknowledgement is dropped here; the end of the connection is reported by the read
    // loop.
    try {
      co_await session.send(R"({"type": "heartbeat_ack"})");
    } catch (...) {
    }
  } else if (type == "tool_result") {
    // The key is the id's JSON text, quotes included, so the number 1 and the string "1" stay
    // apart. It must be built as in run_tool. A result with no waiter, such as one arriving after
    // its time-out, is only printed.
    const std::string key = json_text(msg.value("request_id", json(nullptr)));
    if (auto it = session.waiters.find(key); it != session.waiters.end()) it->second.set_value(msg);
  }
}

std::shared_ptr<Session> AgentSessions::find(const std::string& which) const {
  auto it = sessions_.find(conn_number(which));
  return it == sessions_.end() ? nullptr : it->second;
}

// Text that is not a number becomes 0 through atoi.
int AgentSessions::conn_number(const std::string& which) const {
  return which == "latest" ? latest_ : std::atoi(which.c_str());
}

json AgentSessions::numbers() const {
  json ids = json::array();
  for (auto& [n, _] : sessions_) ids.push_back(n);
  return ids;
}

// The line is printed before the write, so "sent" records the attempt; the return value tells
// whether it succeeded. Every exception from the send counts as failure.
asio::awaitable<bool> AgentSessions::send_to(const std::shared_ptr<Session>& s, int conn,
                                             const std::string& text) {
  json line = json::object();
  line["conn"] = conn;
  line["time"] = now_seconds();
  line["sent"] = text;
  print_line(line);
  try {
    co_await s->send(text);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

asio::awaitable<bool> AgentSessions::send_chat(const std::shared_ptr<Session>& s, int conn,
                                               const json& m) {
  const bool ok = co_await send_to(s, conn, json_text(m));
  if (ok) console_.chat_sent(conn, now_seconds(), m);
  co_return ok;
}

// Sends one execute_tool request and waits for its result, the end of the connection or the
// time-out. The shared pointer s keeps the session alive across the waits, even after
// agent_session has dropped it from sessions_.
asio::awaitable<ToolRun> AgentSessions::run_tool(const std::string& which, const std::string& name,
                                                 const std::optional<json>& params,
                                                 double timeout) {
  ToolRun run;
  auto s = find(which);
  if (!s) {
    run.outcome = "no_agent";
    co_return run;
  }
  const int conn = conn_number(which);
  run.request_id = "dev-" + std::to_string(++next_request_);
  json msg = json::object();
  msg["type"] = "execute_tool";
  msg["request_id"] = run.request_id;
  msg["tool_name"] = name;
  if (params) msg["params"] = *params;
  Outcome<std::optional<json>> reply;
  const std::string key = json_text(json(run.request_id));
  // Registered before the send, since the result can arrive while the send is still suspended. The
  // copy in the map and reply must share their state: on_message sets the one and the code below
  // reads the other.
  s->waiters[key] = reply;
  const auto start = std::chrono::steady_clock::now();
  console_.tool(conn, now_seconds(), run.request_id, name, "running");
  const bool sent = co_await send_to(s, conn, json_text(msg));
  // The reply (or the end of the connection) may come while the send completes.
  if (sent && !reply.ready()) {
    // Written as a negation so that NaN becomes 0 along with negative values. The wait is capped
    // at one day, 86400 s or 86400000 ms, which keeps the conversion to long in range; 1.5 gives
    // 1500 ms.
    if (!(timeout >= 0)) timeout = 0;
    const auto wait_ms = static_cast<long>(std::min(timeout, 86400.0) * 1000);
    try {
      co_await reply.wait_until(deadline_after(std::chrono::milliseconds(wait_ms)));
    } catch (const boost::system::system_error&) {
      // the server stops: answered as a time-out
    }
  }
  // Needed on every outcome, or the waiter of an unanswered request would stay in the session.
  s->waiters.erase(key);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  run.duration_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const bool answered = reply.ready();
  if (answered) run.reply = reply.get();
  // A failed send comes first. After that a ready reply with a value is "ok", a ready but empty
  // one was set by the closing connection, and one that is not ready ran out of time.
  run.outcome = !sent ? "not_sent" : run.reply ? "ok" : answered ? "closed" : "timeout";
  console_.tool(conn, now_seconds(), run.request_id, name, run.outcome, run.duration_ms);
  co_return run;
}

}  // namespace velarix::devserver
