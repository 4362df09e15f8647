// The public-address echo endpoints of velarix-devserver, for the agent's public-address
// lookup: GET / and GET /ip answer with the address as plain text. Every request is
// printed as one JSON line (event "echo_request").
//
// Options (--opt NAME=VALUE):
//   echo_ip=TEXT        the address text to answer with (default "198.51.100.23")
//   echo_status=N       answer GET / with status N instead (to send the agent to /ip)
#include "devserver/routes.hpp"
#include "velarix_agent/json.hpp"
#include "velarix_agent/json_text.hpp"

namespace velarix::devserver {
namespace {

std::optional<std::string> option(const Options& opts, const std::string& name) {
  auto it = opts.find(name);
  if (it == opts.end()) return std::nullopt;
  return it->second;
}

const DevModule echo_module([](ServerApi& api) {
  const std::string ip = option(*api.options, "echo_ip").value_or("198.51.100.23");
  const int root_status = std::stoi(option(*api.options, "echo_status").value_or("200"));
  Route route = [&api, ip, root_status](const HttpRequest& req) -> std::optional<HttpReply> {
    std::string path = req.target.substr(0, req.target.find('?'));
    if (req.method != "GET" || (path != "/" && path != "/ip")) return std::nullopt;
    json line = json::object();
    line["event"] = "echo_request";
    line["path"] = path;
    api.print_line(json_text(line));
    HttpReply r;
    r.content_type = "text/plain";
    if (path == "/" && root_status != 200) {
      r.status = root_status;
      r.body = "unavailable\n";
      return r;
    }
    r.body = ip + "\n";
    return r;
  };
  return std::vector<Route>{route};
});

}  // namespace
}  // namespace velarix::devserver
