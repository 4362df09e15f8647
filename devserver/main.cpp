// velarix-devserver: a local management server for development and tests.
//
//   velarix-devserver --port 3610 --token TOKEN [--token T2 ...]
//                     [--tls-cert cert.pem --tls-key key.pem]   (wss:// on --port)
//                     [--http-port N]     control endpoint (plain HTTP, loopback)
//                     [--https-port N]    module routes (activation, echo) over TLS
//                     [--close-after-accept] [--ports-file FILE] [--opt NAME=VALUE ...]
//
// Every event and every received message is printed as one JSON line on standard output.
// Control endpoint (N is a connection number or "latest"):
//   GET  /agents                       connected agents
//   POST /agents/N/tools/NAME          body: params (JSON, may be empty); answers with the
//                                      tool_result message (?timeout=SECONDS, default 150)
//   POST /agents/N/chat                body: {"sender_name": ..., "content": ...}
//   POST /agents/N/send                body: sent to the agent as it is
//   POST /agents/N/close               normal closing handshake
// Standard input takes the same as lines: "tool N NAME [PARAMS]", "chat N TEXT",
// "send N TEXT", "close N".
// The same port serves the browser console (devserver/console/) at "/", with its own routes:
//   GET  /console/agents               every connection, closed ones too, as the list shows it
//   GET  /console/agents/N             one of them with its first snapshot and heartbeats
//   GET  /console/tools                the tool catalogue (names, descriptions, schemas)
//   GET  /console/events               server-sent events: agent, heartbeat, chat, tool
//   POST /console/agents/N/tools/NAME  like the tools route; answers with the request id, the
//                                      outcome, the duration and the result
// Requests must name a loopback host (a page of another site cannot reach this port through
// a name that resolves to it), and a POST from a browser must come from this origin.
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "devserver/console.hpp"
#include "devserver/console_assets.hpp"
#include "devserver/event_stream.hpp"
#include "devserver/routes.hpp"
#include "velarix_agent/async.hpp"
#include "velarix_agent/json.hpp"
#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/task_group.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using velarix::json;
using velarix::json_text;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

struct Settings {
  std::string host = "127.0.0.1";
  unsigned short port = 3610;
  std::optional<unsigned short> http_port;
  std::optional<unsigned short> https_port;
  std::set<std::string> tokens;
  std::string tls_cert, tls_key;
  bool close_after_accept = false;
  std::string ports_file;
  velarix::devserver::Options options;
};

// The console's limits; --opt console_history_seconds=S shortens the heartbeat history.
velarix::devserver::ConsoleLimits console_limits(const velarix::devserver::Options& opts) {
  velarix::devserver::ConsoleLimits limits;
  if (auto it = opts.find("console_history_seconds"); it != opts.end()) {
    const double v = std::atof(it->second.c_str());
    if (v > 0 && v <= limits.history_seconds) limits.history_seconds = v;
  }
  return limits;
}

// The result of one execute_tool round trip.
struct ToolRun {
  std::string request_id;
  std::optional<json> reply;  // the tool_result message
  std::string outcome;        // ok, timeout, closed, not_sent, no_agent
  double duration_ms = 0;
};

double now_seconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

void print_line(json line) {
  std::string text = json_text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

json event(int conn, const char* name) {
  json j = json::object();
  j["conn"] = conn;
  j["time"] = now_seconds();
  j["event"] = name;
  return j;
}

// The token as the agent writes it into its request line: bytes that cannot stand there
// and '#' percent-encoded, everything else ('%' included) unchanged.
std::string request_line_form(const std::string& s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '#') {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

class Session {
 public:
  virtual ~Session() = default;
  virtual asio::awaitable<void> send(std::string text) = 0;
  virtual asio::awaitable<void> close() = 0;
  // Pending tool requests: request id (as JSON text) -> reply slot.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<json> reply;
    bool closed = false;  // the connection ended before the reply came
  };
  std::map<std::string, std::shared_ptr<Waiter>> waiters;
};

class Server {
 public:
  // Every task the server starts is a member of `tasks`, which the caller cancels and awaits
  // before the loop goes.
  Server(asio::io_context& io, velarix::TaskGroup& tasks, Settings s)
      : io_(io),
        tasks_(tasks),
        s_(std::move(s)),
        tls_(asio::ssl::context::tls_server),
        streams_(tasks),
        console_(console_limits(s_.options),
                 [this](const std::string& event) { streams_.publish(event); }) {
    if (!s_.tls_cert.empty()) {
      tls_.use_certificate_chain_file(s_.tls_cert);
      tls_.use_private_key_file(s_.tls_key, asio::ssl::context::pem);
    }
    api_.options = &s_.options;
    api_.print_line = [](const std::string& line) {
      std::string t = line + "\n";
      std::fwrite(t.data(), 1, t.size(), stdout);
      std::fflush(stdout);
    };
    api_.accept_token = [this](const std::string& t) { s_.tokens.insert(t); };
    for (auto& init : velarix::devserver::modules())
      for (auto& r : init(api_)) routes_.push_back(std::move(r));
  }

  void start() {
    auto ex = io_.get_executor();
    json ports = json::object();
    ports["event"] = "listening";
    ports["ws_port"] = listen(s_.port, [this](tcp::socket sock) {
      tasks_.spawn(io_.get_executor(), handle_agent(std::move(sock)));
    });
    if (s_.http_port)
      ports["http_port"] = listen(*s_.http_port, [this](tcp::socket sock) {
        tasks_.spawn(io_.get_executor(), handle_control(beast::tcp_stream(std::move(sock))));
      });
    if (s_.https_port)
      ports["https_port"] = listen(*s_.https_port, [this](tcp::socket sock) {
        tasks_.spawn(io_.get_executor(), handle_https(std::move(sock)));
      });
    if (!s_.ports_file.empty()) {
      std::string tmp = s_.ports_file + ".tmp";
      std::ofstream(tmp) << json_text(ports);
      std::rename(tmp.c_str(), s_.ports_file.c_str());
    }
    print_line(ports);
    (void)ex;
  }

  void forget_sessions() { sessions_.clear(); }

  asio::awaitable<void> read_stdin() {
    asio::posix::stream_descriptor in(io_);
    try {
      in.assign(::dup(0));
    } catch (...) {
      co_return;  // not a pollable stream (a file, /dev/null): no line commands
    }
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', tuple_awaitable);
      if (ec) co_return;
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      co_await line_command(line);
    }
  }

 private:
  template <typename Accept>
  unsigned short listen(unsigned short port, Accept on_accept) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    tcp::endpoint ep(asio::ip::make_address(s_.host), port);
    acceptor->open(ep.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    const auto port_taken = acceptor->local_endpoint().port();
    tasks_.spawn(io_.get_executor(), accept_loop(std::move(acceptor), std::move(on_accept)));
    return port_taken;
  }

  // (The acceptor and the callback are parameters, so the coroutine's frame holds them.)
  template <typename Accept>
  static asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                           Accept on_accept) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(tuple_awaitable);
      if (ec) co_return;
      on_accept(std::move(sock));
    }
  }

  bool token_ok(const std::string& target, std::string& why) {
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
    bool accepted = s_.tokens.empty() && token.empty();
    for (const auto& t : s_.tokens) accepted |= request_line_form(t) == token;
    if (!accepted) {
      why = "token not accepted";
      return false;
    }
    return true;
  }

  asio::awaitable<void> handle_agent(tcp::socket sock) {
    if (!s_.tls_cert.empty()) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls_);
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
      if (ec) {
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
  class WsSession : public Session {
   public:
    explicit WsSession(Stream&& s) : ws(std::move(s)) {}
    asio::awaitable<void> send(std::string text) override {
      co_await lock.acquire();
      velarix::SemaphoreGuard g(lock);
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
      if (ec) throw boost::system::system_error(ec);
    }
    asio::awaitable<void> close() override {
      co_await lock.acquire();
      velarix::SemaphoreGuard g(lock);
      co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
    }
    websocket::stream<Stream> ws;
    velarix::AsyncSemaphore lock{1};
  };

  template <typename Stream>
  asio::awaitable<void> agent_session(Stream stream) {
    const int conn = ++next_conn_;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
    if (rec) co_return;
    const std::string target(req.target());
    std::string why;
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
    beast::get_lowest_layer(stream).expires_never();
    error_code peer_ec;
    const auto peer = beast::get_lowest_layer(stream).socket().remote_endpoint(peer_ec);
    auto session = std::make_shared<WsSession<Stream>>(std::move(stream));
    session->ws.read_message_max(64 * 1024 * 1024);
    // The closing handshake is bounded: an agent that never answers our close frame cannot
    // hold the close request (and its connection) for ever. No pings, no idle limit.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(5);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    session->ws.set_option(limits);
    auto [aec] = co_await session->ws.async_accept(req, tuple_awaitable);
    if (aec) co_return;
    json e = event(conn, "connected");
    e["target"] = target;
    print_line(e);
    console_.connected(conn, e["time"].get<double>(), peer_ec ? "" : peer.address().to_string());
    if (s_.close_after_accept) {
      co_await session->close();
    }
    sessions_[conn] = session;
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
    sessions_.erase(conn);
    // Requests still waiting for a result get their answer now, not at their time-out.
    for (auto& [_, waiter] : session->waiters) {
      waiter->closed = true;
      waiter->timer.cancel();
    }
  }

  asio::awaitable<void> on_message(int conn, Session& session, std::string text) {
    json line = json::object();
    line["conn"] = conn;
    line["time"] = now_seconds();
    json msg;
    try {
      msg = velarix::parse_json_message(text);  // big integers and NaN printed as sent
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
      try {
        co_await session.send(R"({"type": "heartbeat_ack"})");
      } catch (...) {
      }
    } else if (type == "tool_result") {
      const std::string key = json_text(msg.value("request_id", json(nullptr)));
      if (auto it = session.waiters.find(key); it != session.waiters.end()) {
        it->second->reply = msg;
        it->second->timer.cancel();
      }
    }
  }

  std::shared_ptr<Session> find_session(const std::string& which) {
    int n = which == "latest" ? latest_ : std::atoi(which.c_str());
    auto it = sessions_.find(n);
    return it == sessions_.end() ? nullptr : it->second;
  }

  asio::awaitable<bool> send_to(const std::shared_ptr<Session>& s, int conn, const std::string& text) {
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

  int conn_number(const std::string& which) const {
    return which == "latest" ? latest_ : std::atoi(which.c_str());
  }

  // Sends execute_tool and waits for its result (up to `timeout` seconds, at most a day).
  asio::awaitable<ToolRun> run_tool(const std::string& which, const std::string& name,
                                    const std::optional<json>& params, double timeout) {
    ToolRun run;
    auto s = find_session(which);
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
    auto waiter = std::make_shared<Session::Waiter>(io_.get_executor());
    const std::string key = json_text(json(run.request_id));
    s->waiters[key] = waiter;
    const auto start = std::chrono::steady_clock::now();
    console_.tool(conn, now_seconds(), run.request_id, name, "running");
    const bool sent = co_await send_to(s, conn, json_text(msg));
    // The reply (or the end of the connection) may come while the send completes.
    if (sent && !waiter->reply && !waiter->closed) {
      if (!(timeout >= 0)) timeout = 0;
      const auto wait_ms = static_cast<long>(std::min(timeout, 86400.0) * 1000);
      waiter->timer.expires_after(std::chrono::milliseconds(wait_ms));
      error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    s->waiters.erase(key);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    run.duration_ms = std::chrono::duration<double, std::milli>(elapsed).count();
    run.reply = std::move(waiter->reply);
    run.outcome = !sent ? "not_sent" : run.reply ? "ok" : waiter->closed ? "closed" : "timeout";
    console_.tool(conn, now_seconds(), run.request_id, name, run.outcome, run.duration_ms);
    co_return run;
  }

  // A tool run started by a line command: its result is printed like every reply.
  asio::awaitable<void> run_tool_for_line(std::string which, std::string name,
                                          std::optional<json> params) {
    co_await run_tool(which, name, params, 150);
  }

  // Sends a chat_message; the console shows what was sent.
  asio::awaitable<bool> send_chat(const std::shared_ptr<Session>& s, int conn, const json& m) {
    const bool ok = co_await send_to(s, conn, json_text(m));
    if (ok) console_.chat_sent(conn, now_seconds(), m);
    co_return ok;
  }

  asio::awaitable<void> line_command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, which;
    in >> cmd >> which;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    auto s = find_session(which);
    if (!s) {
      print_line(json{{"event", "error"}, {"error", "no such agent: " + which}});
      co_return;
    }
    if (cmd == "tool") {
      std::istringstream r(rest);
      std::string name;
      r >> name;
      std::string p;
      std::getline(r, p);
      std::optional<json> params;
      try {
        if (p.find_first_not_of(' ') != std::string::npos) params = json::parse(p);
      } catch (const json::exception&) {
        print_line(json{{"event", "error"}, {"error", "params are not JSON"}});
        co_return;
      }
      tasks_.spawn(io_.get_executor(), run_tool_for_line(which, name, std::move(params)));
    } else if (cmd == "chat") {
      json m = json::object();
      m["type"] = "chat_message";
      m["sender_name"] = "Admin";
      m["content"] = rest;
      co_await send_chat(s, conn_number(which), m);
    } else if (cmd == "send") {
      co_await send_to(s, conn_number(which), rest);
    } else if (cmd == "close") {
      co_await s->close();
    } else {
      print_line(json{{"event", "error"}, {"error", "unknown command: " + cmd}});
    }
  }

  static http::response<http::string_body> reply(int status, const std::string& body,
                                                 const std::string& type = "application/json") {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, type);
    res.body() = body;
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  // Why a request is refused before any route sees it, or nullopt. Its Host must name the
  // loopback (or the --host address): a page of another site that reaches this port through
  // a name resolving to 127.0.0.1 sends its own name. A browser's POST must come from this
  // origin; programs that send no Origin (curl, the tests) are not browsers.
  std::optional<std::string> refusal(const http::request<http::string_body>& req) const {
    auto host_field = req.find(http::field::host);
    std::string host;
    if (host_field != req.end()) {
      host = std::string(host_field->value());
      std::string name = host;
      if (!name.empty() && name[0] == '[')
        name = name.substr(0, name.find(']') + 1);
      else
        name = name.substr(0, name.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      const bool v6 = s_.host.find(':') != std::string::npos;
      const std::string own = v6 ? "[" + s_.host + "]" : s_.host;
      if (name != "127.0.0.1" && name != "localhost" && name != "[::1]" && name != own)
        return "host not allowed";
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto origin = req.find(http::field::origin);
      if (origin != req.end() && (host.empty() || origin->value() != "http://" + host))
        return "cross-origin request refused";
    }
    return std::nullopt;
  }

  // Reads the params of a tool request: nullopt for an empty body (no params member).
  static bool read_params(const std::string& body, std::optional<json>& params) {
    if (body.find_first_not_of(" \r\n\t") == std::string::npos) return true;
    try {
      params = json::parse(body);
      return true;
    } catch (const json::exception&) {
      return false;
    }
  }

  static http::response<http::string_body> console_reply(
      int status, std::string_view body, std::string_view type = "application/json") {
    auto res = reply(status, std::string(body), std::string(type));
    // The page runs its own script and style only, and nothing may frame it.
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    return res;
  }

  static std::optional<int> conn_of(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    if (text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoi(text);
  }

  // The browser console: its files at / and /assets/NAME, and the /console/ routes.
  asio::awaitable<http::response<http::string_body>> console_request(
      const http::request<http::string_body>& req, const std::vector<std::string>& parts,
      double timeout) {
    using velarix::devserver::browser_json;
    const bool get = req.method() == http::verb::get;
    const bool post = req.method() == http::verb::post;
    const std::string not_found = R"({"error": "not found"})";
    const bool root = parts.size() == 1 && parts[0].empty();
    if (get && (root || (parts.size() == 2 && parts[0] == "assets"))) {
      const auto* asset = velarix::devserver::find_console_asset(root ? "index.html" : parts[1]);
      if (!asset) co_return console_reply(404, not_found);
      co_return console_reply(200, asset->body, asset->content_type);
    }
    if (get && parts.size() == 2 && parts[1] == "tools")
      co_return console_reply(200, json_text(velarix::devserver::tool_catalogue()));
    if (get && parts.size() == 2 && parts[1] == "agents")
      co_return console_reply(200, json_text(console_.agents()));
    const auto conn = parts.size() >= 3 && parts[1] == "agents" ? conn_of(parts[2]) : std::nullopt;
    if (!conn) co_return console_reply(404, not_found);
    if (get && parts.size() == 3) {
      auto agent = console_.agent(*conn, now_seconds());
      if (!agent) co_return console_reply(404, R"({"error": "no such agent"})");
      co_return console_reply(200, json_text(*agent));
    }
    if (post && parts.size() == 5 && parts[3] == "tools") {
      if (!find_session(parts[2])) co_return console_reply(404, R"({"error": "no such agent"})");
      std::optional<json> params;
      if (!read_params(req.body(), params))
        co_return console_reply(400, R"({"error": "params are not JSON"})");
      auto run = co_await run_tool(parts[2], parts[4], params, timeout);
      json out = json::object();
      out["request_id"] = run.request_id;
      out["tool_name"] = parts[4];
      out["outcome"] = run.outcome;
      out["duration_ms"] = run.duration_ms;
      json result = nullptr;
      if (run.reply && run.reply->is_object())
        if (auto it = run.reply->find("result"); it != run.reply->end()) result = *it;
      out["result"] = browser_json(std::move(result));
      co_return console_reply(200, json_text(out));
    }
    co_return console_reply(404, not_found);
  }

  asio::awaitable<http::response<http::string_body>> control_request(
      const http::request<http::string_body>& req) {
    if (auto why = refusal(req)) co_return reply(403, json_text(json{{"error", *why}}));
    std::string target(req.target());
    double timeout = 150;
    if (auto q = target.find('?'); q != std::string::npos) {
      auto query = target.substr(q + 1);
      target.resize(q);
      if (query.rfind("timeout=", 0) == 0) timeout = std::atof(query.c_str() + 8);
    }
    std::vector<std::string> parts;
    for (std::size_t pos = 1; pos <= target.size();) {
      auto next = target.find('/', pos);
      if (next == std::string::npos) next = target.size();
      parts.push_back(target.substr(pos, next - pos));
      pos = next + 1;
    }
    if (parts.empty() || parts[0].empty() || parts[0] == "assets" || parts[0] == "console")
      co_return co_await console_request(req, parts, timeout);
    if (req.method() == http::verb::get && parts.size() == 1 && parts[0] == "agents") {
      json ids = json::array();
      for (auto& [n, _] : sessions_) ids.push_back(n);
      co_return reply(200, json_text(json{{"agents", ids}}));
    }
    if (req.method() != http::verb::post || parts.size() < 3 || parts[0] != "agents")
      co_return reply(404, R"({"error": "not found"})");
    auto s = find_session(parts[1]);
    if (!s) co_return reply(404, R"({"error": "no such agent"})");
    const std::string& action = parts[2];
    if (action == "tools" && parts.size() == 4) {
      std::optional<json> params;
      if (!read_params(req.body(), params))
        co_return reply(400, R"({"error": "params are not JSON"})");
      auto run = co_await run_tool(parts[1], parts[3], params, timeout);
      if (!run.reply) co_return reply(504, R"({"error": "no tool_result"})");
      co_return reply(200, json_text(*run.reply));
    }
    if (action == "chat") {
      json m = json::object();
      m["type"] = "chat_message";
      try {
        if (!req.body().empty()) {
          const json body = json::parse(req.body());
          for (auto& [k, v] : body.items()) m[k] = v;
        }
      } catch (const json::exception&) {
        co_return reply(400, R"({"error": "body is not JSON"})");
      }
      bool ok = co_await send_chat(s, conn_number(parts[1]), m);
      co_return reply(ok ? 200 : 502, json_text(json{{"sent", ok}}));
    }
    if (action == "send") {
      bool ok = co_await send_to(s, conn_number(parts[1]), req.body());
      co_return reply(ok ? 200 : 502, json_text(json{{"sent", ok}}));
    }
    if (action == "close") {
      co_await s->close();
      co_return reply(200, R"({"closed": true})");
    }
    co_return reply(404, R"({"error": "not found"})");
  }

  asio::awaitable<void> handle_control(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);  // tests send oversized messages through here
    stream.expires_after(std::chrono::seconds(60));  // a client that sends nothing is let go
    auto [ec, rn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (ec) co_return;
    stream.expires_never();  // a tool request waits as long as its own time-out says
    http::request<http::string_body> req = parser.release();
    const auto path = req.target().substr(0, req.target().find('?'));
    if (req.method() == http::verb::get && path == "/console/events") {
      std::optional<http::response<http::string_body>> refused;
      if (auto why = refusal(req))
        refused = reply(403, json_text(json{{"error", *why}}));
      else if (streams_.full())
        refused = reply(503, R"({"error": "too many event stream clients"})");
      if (!refused) {
        static constexpr std::string_view HEAD =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 2000\n\n";
        streams_.add(stream.release_socket(), std::string(HEAD) + console_.hello_event());
        co_return;
      }
      stream.expires_after(std::chrono::seconds(60));
      co_await http::async_write(stream, *refused, tuple_awaitable);
      co_return;
    }
    auto res = co_await control_request(req);
    stream.expires_after(std::chrono::seconds(60));
    co_await http::async_write(stream, res, tuple_awaitable);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> handle_https(tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls_);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, rn] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
    if (ec) co_return;
    velarix::devserver::HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (auto& f : req) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      r.headers[name] = std::string(f.value());
    }
    r.body = req.body();
    std::optional<velarix::devserver::HttpReply> out;
    for (auto& route : routes_) {
      out = route(r);
      if (out) break;
    }
    if (!out) out = velarix::devserver::HttpReply{404, "application/json", R"({"detail": "Not Found"})"};
    auto res = reply(out->status, out->body, out->content_type);
    co_await http::async_write(stream, res, tuple_awaitable);
    co_await stream.async_shutdown(tuple_awaitable);
  }

  asio::io_context& io_;
  velarix::TaskGroup& tasks_;
  Settings s_;
  asio::ssl::context tls_;
  velarix::devserver::ServerApi api_;
  std::vector<velarix::devserver::Route> routes_;
  std::map<int, std::shared_ptr<Session>> sessions_;
  velarix::devserver::EventStreams streams_;
  velarix::devserver::Console console_;
  int next_conn_ = 0;
  int latest_ = 0;
  int next_request_ = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: velarix-devserver [--host H] [--port N] [--token T ...] "
               "[--tls-cert F --tls-key F] [--http-port N] [--https-port N] "
               "[--close-after-accept] [--ports-file F] [--opt NAME=VALUE ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
      return argv[++i];
    };
    try {
      if (a == "--host") s.host = value();
      else if (a == "--port") s.port = static_cast<unsigned short>(std::stoi(value()));
      else if (a == "--http-port") s.http_port = static_cast<unsigned short>(std::stoi(value()));
      else if (a == "--https-port") s.https_port = static_cast<unsigned short>(std::stoi(value()));
      else if (a == "--token") s.tokens.insert(value());
      else if (a == "--tls-cert") s.tls_cert = value();
      else if (a == "--tls-key") s.tls_key = value();
      else if (a == "--close-after-accept") s.close_after_accept = true;
      else if (a == "--ports-file") s.ports_file = value();
      else if (a == "--opt") {
        std::string kv = value();
        auto eq = kv.find('=');
        s.options.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      } else return usage();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velarix-devserver: %s\n", e.what());
      return usage();
    }
  }
  if (s.https_port && s.tls_cert.empty()) {
    std::fprintf(stderr, "velarix-devserver: --https-port needs --tls-cert and --tls-key\n");
    return 2;
  }
  try {
    // The server outlives the loop: a task still left when the loop stops (they refer to
    // the server) is destroyed with the loop, before the server goes. The task group goes
    // before the loop, so what it still signals reaches a loop that exists.
    std::optional<Server> server;
    asio::io_context io;
    velarix::TaskGroup tasks;
    server.emplace(io, tasks, s);
    server->start();
    tasks.spawn(io.get_executor(), server->read_stdin());
    // A stop cancels every task (listeners, connections, the console's streams, tool runs,
    // the line reader) and waits for them, at most two seconds, before the loop stops.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const error_code& ec, int) {
      if (ec) return;
      tasks.cancel();
      asio::co_spawn(io, tasks.wait(std::chrono::seconds(2)),
                     [&](std::exception_ptr, bool) { io.stop(); });
    });
    io.run();
    // The sessions' streams belong to the loop: they go before it does.
    server->forget_sessions();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velarix-devserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
