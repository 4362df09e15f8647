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
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devserver/agent_sessions.hpp"
#include "devserver/console.hpp"
#include "devserver/control_api.hpp"
#include "devserver/event_stream.hpp"
#include "devserver/http_reply.hpp"
#include "devserver/line_commands.hpp"
#include "devserver/output.hpp"
#include "devserver/routes.hpp"
#include "devserver/settings.hpp"
#include "velarix_agent/json.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/task_group.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using velarix::json;
using velarix::json_text;
using velarix::devserver::Settings;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// The console's limits; --opt console_history_seconds=S shortens the heartbeat history.
velarix::devserver::ConsoleLimits console_limits(const velarix::devserver::Options& opts) {
  velarix::devserver::ConsoleLimits limits;
  if (auto it = opts.find("console_history_seconds"); it != opts.end()) {
    const double v = std::atof(it->second.c_str());
    if (v > 0 && v <= limits.history_seconds) limits.history_seconds = v;
  }
  return limits;
}

// The listeners and what serves each port: the agents' control channel (AgentSessions),
// the control endpoint (ControlApi) and the modules' HTTPS routes (here).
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
                 [this](const std::string& event) { streams_.publish(event); }),
        agents_(s_, tls_, console_),
        control_(s_, agents_, console_, streams_),
        lines_(agents_, tasks) {
    if (!s_.tls_cert.empty()) {
      tls_.use_certificate_chain_file(s_.tls_cert);
      tls_.use_private_key_file(s_.tls_key, asio::ssl::context::pem);
    }
    api_.options = &s_.options;
    api_.print_line = velarix::devserver::print_text_line;
    api_.accept_token = [this](const std::string& t) { s_.tokens.insert(t); };
    for (auto& init : velarix::devserver::modules())
      for (auto& r : init(api_)) routes_.push_back(std::move(r));
  }

  void start() {
    json ports = json::object();
    ports["event"] = "listening";
    ports["ws_port"] = listen(s_.port, [this](tcp::socket sock) {
      tasks_.spawn(io_.get_executor(), agents_.serve(std::move(sock)));
    });
    if (s_.http_port)
      ports["http_port"] = listen(*s_.http_port, [this](tcp::socket sock) {
        tasks_.spawn(io_.get_executor(), control_.serve(std::move(sock)));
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
    velarix::devserver::print_line(ports);
  }

  velarix::devserver::LineCommands& line_commands() { return lines_; }
  void forget_sessions() { agents_.forget(); }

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

  // One request to the modules' routes over TLS.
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
    if (!out)
      out = velarix::devserver::HttpReply{404, "application/json", R"({"detail": "Not Found"})"};
    auto res = velarix::devserver::http_reply(out->status, out->body, out->content_type);
    co_await http::async_write(stream, res, tuple_awaitable);
    co_await stream.async_shutdown(tuple_awaitable);
  }

  asio::io_context& io_;
  velarix::TaskGroup& tasks_;
  Settings s_;
  asio::ssl::context tls_;
  velarix::devserver::ServerApi api_;
  std::vector<velarix::devserver::Route> routes_;
  velarix::devserver::EventStreams streams_;
  velarix::devserver::Console console_;
  velarix::devserver::AgentSessions agents_;
  velarix::devserver::ControlApi control_;
  velarix::devserver::LineCommands lines_;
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
      if (a == "--host")
        s.host = value();
      else if (a == "--port")
        s.port = static_cast<unsigned short>(std::stoi(value()));
      else if (a == "--http-port")
        s.http_port = static_cast<unsigned short>(std::stoi(value()));
      else if (a == "--https-port")
        s.https_port = static_cast<unsigned short>(std::stoi(value()));
      else if (a == "--token")
        s.tokens.insert(value());
      else if (a == "--tls-cert")
        s.tls_cert = value();
      else if (a == "--tls-key")
        s.tls_key = value();
      else if (a == "--close-after-accept")
        s.close_after_accept = true;
      else if (a == "--ports-file")
        s.ports_file = value();
      else if (a == "--opt") {
        std::string kv = value();
        auto eq = kv.find('=');
        s.options.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      } else
        return usage();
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
    tasks.spawn(io.get_executor(), server->line_commands().read_stdin());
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
