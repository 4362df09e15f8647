// The activation endpoints of velarix-devserver:
//   POST /api/agent/auto-activate     {"kelvo_id": ..., "hostname": ...}
//   POST /api/agent/activate-by-code  {"code": ..., "hostname": ..., "os_version": ..., "platform": ...}
// A granted activation issues a new agent token, which the control channel then accepts.
// Every request is printed as one JSON line (event "activation_request"), every reply as
// another ("activation_reply").
//
// Options (--opt NAME=VALUE):
//   activation_code=CODE       a code that activate-by-code accepts (repeatable; with none
//                              given, any non-empty code is accepted)
//   kelvo_id=ID                a Kelvo ID that auto-activate accepts (repeatable; with none
//                              given, any non-empty ID is accepted)
//   machine_id=TEXT            the reply's machine_id (default "dev-machine-<n>");
//                              "-" leaves the member out
//   ws_url=URL                 activate-by-code replies carry it as server_ws_url
//   activation_status=N        every activation is answered with status N and the body below
//   activation_detail=TEXT     ... a JSON body {"detail": TEXT} (the default body)
//   activation_body=TEXT       ... this body as it is (plain text unless it parses as JSON)
// A refused code or Kelvo ID gets 403 (code: 400 when empty) with a JSON "detail".
#include <chrono>
#include <random>
#include <set>

#include "devserver/routes.hpp"
#include "velarix_agent/json.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::devserver {
namespace {

constexpr const char* AUTO_PATH = "/api/agent/auto-activate";
constexpr const char* CODE_PATH = "/api/agent/activate-by-code";

std::optional<std::string> option(const Options& opts, const std::string& name) {
  auto it = opts.find(name);
  if (it == opts.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> options_all(const Options& opts, const std::string& name) {
  std::set<std::string> out;
  auto [b, e] = opts.equal_range(name);
  for (auto it = b; it != e; ++it) out.insert(it->second);
  return out;
}

std::string new_token() {
  static std::random_device rd;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string t = "agt-";
  for (int i = 0; i < 32; ++i) t.push_back(HEX[rd() % 16]);
  return t;
}

double now_seconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

HttpReply json_reply(int status, const json& body) {
  return HttpReply{status, "application/json", json_text(body)};
}

HttpReply detail(int status, const std::string& text) {
  return json_reply(status, json{{"detail", text}});
}

class Activation {
 public:
  explicit Activation(ServerApi& api) : api_(api) {}

  std::optional<HttpReply> handle(const HttpRequest& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (path != AUTO_PATH && path != CODE_PATH) return std::nullopt;
    print_request(req, path);
    HttpReply reply = answer(req, path);
    json line = json::object();
    line["time"] = now_seconds();
    line["event"] = "activation_reply";
    line["path"] = path;
    line["status"] = reply.status;
    line["body"] = reply.body;
    api_.print_line(json_text(line));
    return reply;
  }

 private:
  void print_request(const HttpRequest& req, const std::string& path) {
    json line = json::object();
    line["time"] = now_seconds();
    line["event"] = "activation_request";
    line["method"] = req.method;
    line["path"] = path;
    json headers = json::object();
    for (const auto& [k, v] : req.headers) headers[k] = text::utf8_replace(v);
    line["headers"] = headers;
    line["body"] = text::utf8_replace(req.body);
    api_.print_line(json_text(line));
  }

  HttpReply answer(const HttpRequest& req, const std::string& path) {
    const Options& opts = *api_.options;
    if (req.method != "POST") return detail(405, "Method Not Allowed");
    if (auto status = option(opts, "activation_status")) {
      int code = std::atoi(status->c_str());
      if (auto body = option(opts, "activation_body")) {
        bool is_json = json::accept(*body);
        return HttpReply{code, is_json ? "application/json" : "text/plain", *body};
      }
      return detail(code, option(opts, "activation_detail").value_or("Activation refused"));
    }
    json body;
    try {
      body = json::parse(req.body);
    } catch (const json::exception&) {
      return detail(422, "The request body is not JSON");
    }
    if (!body.is_object()) return detail(422, "The request body is not a JSON object");

    json reply = json::object();
    if (path == AUTO_PATH) {
      auto id = body.value("kelvo_id", json());
      if (!id.is_string() || id.get<std::string>().empty())
        return detail(422, "kelvo_id is required");
      auto allowed = options_all(opts, "kelvo_id");
      if (!allowed.empty() && !allowed.count(id.get<std::string>()))
        return detail(403, "Unknown Kelvo ID");
    } else {
      auto code = body.value("code", json());
      if (!code.is_string() || code.get<std::string>().empty())
        return detail(400, "Activation code is required");
      auto allowed = options_all(opts, "activation_code");
      if (!allowed.empty() && !allowed.count(code.get<std::string>()))
        return detail(403, "Invalid or expired activation code");
    }
    const std::string token = new_token();
    api_.accept_token(token);
    reply["agent_token"] = token;
    const auto machine = option(opts, "machine_id");
    if (!machine)
      reply["machine_id"] = "dev-machine-" + std::to_string(++machines_);
    else if (*machine != "-")
      reply["machine_id"] = *machine;
    if (path == CODE_PATH) {
      if (auto ws = option(opts, "ws_url")) reply["server_ws_url"] = *ws;
    }
    return json_reply(200, reply);
  }

  ServerApi& api_;
  int machines_ = 0;
};

const DevModule activation_module([](ServerApi& api) {
  auto state = std::make_shared<Activation>(api);
  return std::vector<Route>{[state](const HttpRequest& req) { return state->handle(req); }};
});

}  // namespace
}  // namespace velarix::devserver
