// The POSIX sides of the system look-ups that differ on Windows: the environment is read
// as it is, there is no ANSI code page, no known-folder interface and no certificate store
// besides OpenSSL's own paths, no system texts of Windows error codes.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include "velarix_agent/platform/system_lookups.hpp"

namespace velarix {

namespace host_system {

std::optional<std::string> env_var(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data_dir() { return std::nullopt; }

bool is_ip_address(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

int last_socket_error() { return errno; }

}  // namespace host_system

namespace text {

unsigned system_ansi_code_page() { return 1252; }

std::optional<std::string> decode_code_page(std::string_view, unsigned) { return std::nullopt; }

}  // namespace text

std::vector<std::string> system_root_certificates() { return {}; }

std::optional<std::string> system_error_message(long) { return std::nullopt; }

}  // namespace velarix
