#pragma once
// Name resolution with a deadline, for both network clients (no Beast here).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace velarix::net {

// Looks `host` and `port` up, waiting at most until `deadline`: nullopt when it passed first.
// A failed lookup raises its boost::system::system_error (the netdb or addrinfo kinds); a
// cancelled wait raises operation_aborted. A lookup cannot be cancelled, and an io_context
// waits for its resolver's thread when it goes, so each lookup runs on a thread of its own;
// one left behind finishes whenever the system lets it and frees what it holds.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::resolver::results_type>> resolve_until(
    std::string host, std::string port, std::chrono::steady_clock::time_point deadline);

}  // namespace velarix::net
