// Server URL and token handling: the control URL is the server URL, the control path and
// the token; it is split and its request target encoded for the request line. Input:
// server URL, a NUL byte, the token.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "velarix_agent/net/url.hpp"

namespace net = velarix::net;

namespace {

void check_url(const std::string& text) {
  net::Url u;
  try {
    u = net::parse_url(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  if (u.scheme != "ws" && u.scheme != "wss" && u.scheme != "http" && u.scheme != "https") std::abort();
  if (u.host.empty() || u.port.empty() || u.target.empty() || u.target[0] != '/') std::abort();
  if (u.port.size() > 5) std::abort();
  for (char c : u.port)
    if (c < '0' || c > '9') std::abort();
  if (std::stoi(u.port) > 65535) std::abort();
  (void)u.host_header();
  (void)net::is_ip_literal(u.host);
  const std::string line_target = net::encode_request_target(u.target);
  for (unsigned char c : line_target)
    if (c <= 0x20 || c >= 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string server_url = in.substr(0, nul);
  const std::string token = nul == std::string::npos ? "" : in.substr(nul + 1);
  check_url(server_url);
  // The connection's control URL (AgentConnection::control_url).
  check_url(server_url + "/ws/agent/control?token=" + token);
  return 0;
}
