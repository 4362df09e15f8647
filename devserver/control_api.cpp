#include "devserver/control_api.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/console_assets.hpp"
#include "devserver/http_reply.hpp"
#include "devserver/output.hpp"
#include "velarix_agent/json_text.hpp"

namespace velarix::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Why a request is refused before any route sees it, or nullopt. Its Host must name the
// loopback (or the --host address): a page of another site that reaches this port through
// a name resolving to 127.0.0.1 sends its own name. A browser's POST must come from this
// origin; programs that send no Origin (curl, the tests) are not browsers.
std::optional<std::string> refusal(const Request& req, const std::string& own_host) {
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
    const bool v6 = own_host.find(':') != std::string::npos;
    const std::string own = v6 ? "[" + own_host + "]" : own_host;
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
bool read_params(const std::string& body, std::optional<json>& params) {
  if (body.find_first_not_of(" \r\n\t") == std::string::npos) return true;
  try {
    params = json::parse(body);
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

Response console_reply(int status, std::string_view body,
                       std::string_view type = "application/json") {
  auto res = http_reply(status, std::string(body), std::string(type));
  // The page runs its own script and style only, and nothing may frame it.
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
          "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  return res;
}

std::optional<int> conn_of(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  if (text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(text);
}

// The browser console: its files at / and /assets/NAME, and the /console/ routes.
asio::awaitable<Response> console_request(AgentSessions& agents, Console& console,
                                          const Request& req, const std::vector<std::string>& parts,
                                          double timeout) {
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;
  const std::string not_found = R"({"error": "not found"})";
  const bool root = parts.size() == 1 && parts[0].empty();
  if (get && (root || (parts.size() == 2 && parts[0] == "assets"))) {
    const auto* asset = find_console_asset(root ? "index.html" : parts[1]);
    if (!asset) co_return console_reply(404, not_found);
    co_return console_reply(200, asset->body, asset->content_type);
  }
  if (get && parts.size() == 2 && parts[1] == "tools")
    co_return console_reply(200, json_text(tool_catalogue()));
  if (get && parts.size() == 2 && parts[1] == "agents")
    co_return console_reply(200, json_text(console.agents()));
  const auto conn = parts.size() >= 3 && parts[1] == "agents" ? conn_of(parts[2]) : std::nullopt;
  if (!conn) co_return console_reply(404, not_found);
  if (get && parts.size() == 3) {
    auto agent = console.agent(*conn, now_seconds());
    if (!agent) co_return console_reply(404, R"({"error": "no such agent"})");
    co_return console_reply(200, json_text(*agent));
  }
  if (post && parts.size() == 5 && parts[3] == "tools") {
    if (!agents.find(parts[2])) co_return console_reply(404, R"({"error": "no such agent"})");
    std::optional<json> params;
    if (!read_params(req.body(), params))
      co_return console_reply(400, R"({"error": "params are not JSON"})");
    auto run = co_await agents.run_tool(parts[2], parts[4], params, timeout);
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

asio::awaitable<Response> control_request(AgentSessions& agents, Console& console,
                                          const Request& req, const std::string& own_host) {
  if (auto why = refusal(req, own_host))
    co_return http_reply(403, json_text(json{{"error", *why}}));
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
    co_return co_await console_request(agents, console, req, parts, timeout);
  if (req.method() == http::verb::get && parts.size() == 1 && parts[0] == "agents")
    co_return http_reply(200, json_text(json{{"agents", agents.numbers()}}));
  if (req.method() != http::verb::post || parts.size() < 3 || parts[0] != "agents")
    co_return http_reply(404, R"({"error": "not found"})");
  auto s = agents.find(parts[1]);
  if (!s) co_return http_reply(404, R"({"error": "no such agent"})");
  const std::string& action = parts[2];
  if (action == "tools" && parts.size() == 4) {
    std::optional<json> params;
    if (!read_params(req.body(), params))
      co_return http_reply(400, R"({"error": "params are not JSON"})");
    auto run = co_await agents.run_tool(parts[1], parts[3], params, timeout);
    if (!run.reply) co_return http_reply(504, R"({"error": "no tool_result"})");
    co_return http_reply(200, json_text(*run.reply));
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
      co_return http_reply(400, R"({"error": "body is not JSON"})");
    }
    bool ok = co_await agents.send_chat(s, agents.conn_number(parts[1]), m);
    co_return http_reply(ok ? 200 : 502, json_text(json{{"sent", ok}}));
  }
  if (action == "send") {
    bool ok = co_await agents.send_to(s, agents.conn_number(parts[1]), req.body());
    co_return http_reply(ok ? 200 : 502, json_text(json{{"sent", ok}}));
  }
  if (action == "close") {
    co_await s->close();
    co_return http_reply(200, R"({"closed": true})");
  }
  co_return http_reply(404, R"({"error": "not found"})");
}

}  // namespace

asio::awaitable<void> ControlApi::serve(tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);             // tests send oversized messages through here
  stream.expires_after(std::chrono::seconds(60));  // a client that sends nothing is let go
  auto [ec, rn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  if (ec) co_return;
  stream.expires_never();  // a tool request waits as long as its own time-out says
  Request req = parser.release();
  const auto path = req.target().substr(0, req.target().find('?'));
  if (req.method() == http::verb::get && path == "/console/events") {
    std::optional<Response> refused;
    if (auto why = refusal(req, s_.host))
      refused = http_reply(403, json_text(json{{"error", *why}}));
    else if (streams_.full())
      refused = http_reply(503, R"({"error": "too many event stream clients"})");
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
  auto res = co_await control_request(agents_, console_, req, s_.host);
  stream.expires_after(std::chrono::seconds(60));
  co_await http::async_write(stream, res, tuple_awaitable);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace velarix::devserver
