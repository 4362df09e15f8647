#pragma once
// The machine's public address, as the echo services see it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velarix::net {
class TlsContext;
}

namespace velarix::inventory {

// GET of each URL in turn (each within `timeout`): the first 2xx reply whose body is UTF-8
// text gives the body, trimmed. Nothing when every service fails. Blocking; never raises.
std::optional<std::string> fetch_public_ip_from(const std::vector<std::string>& urls,
                                                const std::shared_ptr<net::TlsContext>& tls,
                                                std::chrono::milliseconds timeout);

// The build-time echo services, primary then fallback (tests may point them elsewhere).
std::vector<std::string> public_ip_urls();
void set_public_ip_urls(std::vector<std::string> urls);

// The fetch of the control channel's public-address update: the blocking part runs on a
// worker thread, with the control channel's TLS trust rules; never raises.
boost::asio::awaitable<std::optional<std::string>> _fetch_public_ip();

}  // namespace velarix::inventory
