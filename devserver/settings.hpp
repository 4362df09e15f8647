#pragma once
// velarix-devserver's command line, as the parts of the server read it.
#include <optional>
#include <set>
#include <string>

#include "devserver/routes.hpp"

namespace velarix::devserver {

struct Settings {
  std::string host = "127.0.0.1";
  unsigned short port = 3610;
  std::optional<unsigned short> http_port;
  std::optional<unsigned short> https_port;
  std::set<std::string> tokens;  // a module may add the tokens it issues
  std::string tls_cert, tls_key;
  bool close_after_accept = false;
  std::string ports_file;
  Options options;
};

}  // namespace velarix::devserver
