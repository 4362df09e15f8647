#pragma once
// Extra HTTPS endpoints of velarix-devserver (activation, address echo, ...). Each module
// registers its routes at start-up; the server's HTTPS listener (--https-port) serves them.
// No Beast here: modules see plain requests and replies.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velarix::devserver {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Options given as --opt NAME=VALUE (repeatable), for the modules.
using Options = std::multimap<std::string, std::string>;

// A route answers the requests it knows and returns nullopt for the others.
using Route = std::function<std::optional<HttpReply>(const HttpRequest&)>;

// Everything a module may use: the options, and a way to print one JSON line per event on
// the server's standard output, and the tokens the control channel accepts (a module may
// add tokens it issues).
struct ServerApi {
  const Options* options = nullptr;
  std::function<void(const std::string& json_line)> print_line;
  std::function<void(const std::string& token)> accept_token;
};

using ModuleInit = std::function<std::vector<Route>(ServerApi&)>;

// Modules register themselves with a static DevModule object in their own .cpp file.
std::vector<ModuleInit>& modules();
struct DevModule {
  explicit DevModule(ModuleInit init) { modules().push_back(std::move(init)); }
};

}  // namespace velarix::devserver
