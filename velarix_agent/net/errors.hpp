#pragma once
// Error kinds of the network layer that the rest of the agent tells apart.
#include <exception>
#include <stdexcept>
#include <string>

namespace velarix::net {

// The connection has closed: a send on a closed connection, or reading that ended in any
// way other than a normal close.
class ConnectionClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered the opening handshake with an HTTP status other than 101.
class HandshakeRejected : public std::runtime_error {
 public:
  HandshakeRejected(int status)
      : std::runtime_error("server rejected WebSocket connection: HTTP " + std::to_string(status)),
        status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The opening deadline passed before the connection was up.
class OpenTimeout : public std::runtime_error {
 public:
  OpenTimeout() : std::runtime_error("timed out during opening handshake") {}
};

// The text of an error as it goes into log lines: system errors without the source
// location that boost appends.
std::string error_text(const std::exception& e);
std::string error_text(const std::exception_ptr& e);

}  // namespace velarix::net
