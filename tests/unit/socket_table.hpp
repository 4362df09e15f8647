#pragma once
// Rows of a scripted socket table (the fake facility's net_connections) for the network
// tool tests.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "velarix_agent/platform/facility.hpp"

namespace vx_test {

// An IPv4 TCP socket.
inline velarix::SocketEntry tcp(std::optional<velarix::SocketAddress> local,
                                std::optional<velarix::SocketAddress> remote, std::string status,
                                std::optional<std::int64_t> pid) {
  velarix::SocketEntry s;
  s.family = AF_INET;
  s.type = SOCK_STREAM;
  s.local = std::move(local);
  s.remote = std::move(remote);
  s.status = std::move(status);
  s.pid = pid;
  return s;
}

}  // namespace vx_test
