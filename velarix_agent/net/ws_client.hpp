#pragma once
// WebSocket client connection (the implementation, with Beast, stays in net/).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/net/tls.hpp"

namespace velarix::net {

struct WsOptions {
  std::chrono::milliseconds open_timeout{15000};   // resolve + connect + TLS + upgrade
  std::chrono::milliseconds ping_interval{20000};  // own keep-alive
  std::chrono::milliseconds ping_timeout{10000};   // no pong within this: connection lost
  std::chrono::milliseconds close_timeout{5000};   // closing handshake
  std::size_t max_message_size = 1024 * 1024;      // larger incoming messages end the connection
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Sends one text message; messages of concurrent senders never interleave.
  // Throws ConnectionClosed when the connection has closed.
  virtual boost::asio::awaitable<void> send(std::string text) = 0;
  // The next message (text or binary). nullopt when the connection closed normally;
  // throws ConnectionClosed for any other end.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;
  // Normal closing handshake, waiting at most close_timeout. Safe to call repeatedly.
  virtual boost::asio::awaitable<void> close() = 0;
  virtual bool is_open() const = 0;
};

// Opens a connection to `url` (ws:// or wss://). `tls` is required for wss://. Failures
// raise boost::system::system_error (resolution, connect, TLS), HandshakeRejected or
// OpenTimeout.
boost::asio::awaitable<std::shared_ptr<WsConnection>> ws_connect(
    std::string url, std::shared_ptr<TlsContext> tls, WsOptions options = {});

}  // namespace velarix::net
