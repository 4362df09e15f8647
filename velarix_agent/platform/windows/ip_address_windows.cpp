// The system's reading of IP address texts (Winsock's inet_pton), and Winsock's last error.
#include <ws2tcpip.h>

#include "velarix_agent/platform/system_lookups.hpp"

namespace velarix::host_system {

bool is_ip_address(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

int last_socket_error() { return ::WSAGetLastError(); }

}  // namespace velarix::host_system
