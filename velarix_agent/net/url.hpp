#pragma once
// Splitting ws://, wss://, http:// and https:// URLs (no Beast here).
#include <optional>
#include <string>

namespace velarix::net {

struct Url {
  std::string scheme;  // lower case: "ws", "wss", "http", "https" (matched in any case)
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, "/" when empty (ws/wss: a '#' stays in it)
  bool secure() const { return scheme == "wss" || scheme == "https"; }
  // "host" or "host:port" as the Host header wants it.
  std::string host_header() const;
};

// Throws std::invalid_argument for a URL that cannot be used.
Url parse_url(const std::string& url);

// Percent-encodes only the bytes that cannot stand in an HTTP request line (controls,
// space, DEL and non-ASCII) and '#' (it would start a fragment); everything else, '%'
// included, is kept as given.
std::string encode_request_target(const std::string& target);

bool is_ip_literal(const std::string& host);

}  // namespace velarix::net
