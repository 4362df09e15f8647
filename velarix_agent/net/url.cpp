/*
 * Splits a URL string into scheme, host, port and target, and turns those parts back into the text
 * an HTTP request needs. parse_url checks as it cuts and throws at the first bad part, so a Url it
 * returns has a known scheme, a non-empty host and a numeric port. It leaves the target unencoded;
 * encode_request_target does that when the request is built.
 */
#include "velarix_agent/net/url.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "velarix_agent/platform/system_lookups.hpp"

namespace velarix::net {

std::string Url::host_header() const {
  // A colon can only mean an IPv6 literal here, since parse_url has split off the port and the
  // brackets.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool default_port = (port == "80" && (scheme == "ws" || scheme == "http")) ||
                            (port == "443" && (scheme == "wss" || scheme == "https"));
  return default_port ? h : h + ":" + port;
}

Url parse_url(const std::string& url) {
  Url u;
  const auto sep = url.find("://");
  if (sep == std::string::npos) throw std::invalid_argument("Invalid URL: no scheme");
  u.scheme = url.substr(0, sep);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (u.scheme != "ws" && u.scheme != "wss" && u.scheme != "http" && u.scheme != "https")
    throw std::invalid_argument("Invalid URL scheme: " + u.scheme);
  const auto rest_start = sep + 3;
  auto path_at = url.find_first_of("/?#", rest_start);
  std::string authority = url.substr(
      rest_start, path_at == std::string::npos ? std::string::npos : path_at - rest_start);
  // The last '@' ends the user info, which is dropped and never reaches the Host header.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("Invalid URL: bad IPv6 host");
    // For "[::1]:8080", close is 4: the host is "::1" and the port starts at index 6.
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw std::invalid_argument("Invalid URL: bad port");
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      u.host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    } else {
      u.host = authority;
    }
  }
  if (u.host.empty()) throw std::invalid_argument("Invalid URL: no host");
  if (!port.empty()) {
    // Digits and length are checked first, so std::stoi cannot throw; "65536" passes both and
    // fails the range.
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        port.size() > 5 || std::stoi(port) > 65535)
      throw std::invalid_argument("Invalid URL: bad port");
    u.port = port;
  } else {
    u.port = u.secure() ? "443" : "80";
  }
  u.target = path_at == std::string::npos ? "/" : url.substr(path_at);
  // "?a=1" becomes "/?a=1". Done before the fragment is cut, so "#x" on http leaves "/", not an
  // empty target.
  if (u.target[0] != '/') u.target = "/" + u.target;
  // A WebSocket URL has no fragment: a '#' there is data (a token may hold one) and is sent
  // percent-encoded. Other URLs lose their fragment.
  const bool websocket = u.scheme == "ws" || u.scheme == "wss";
  if (auto hash = u.target.find('#'); hash != std::string::npos && !websocket)
    u.target.resize(hash);
  return u;
}

std::string encode_request_target(const std::string& target) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    // c is unsigned, so UTF-8 bytes land at 0x80 and above: C3 A9 becomes "%C3%A9".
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

bool is_ip_literal(const std::string& host) { return host_system::is_ip_address(host); }

}  // namespace velarix::net
