#include "velarix_agent/net/ws_client.hpp"

#include "velarix_agent/net/resolve.hpp"
#include "velarix_agent/net/url.hpp"
#include "velarix_agent/net/ws_connection_impl.hpp"

namespace velarix::net {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

asio::awaitable<std::shared_ptr<WsConnection>> ws_connect(std::string url,
                                                          std::shared_ptr<TlsContext> tls,
                                                          WsOptions options) {
  const Url u = parse_url(url);
  const auto deadline = SteadyClock::now() + options.open_timeout;
  auto endpoints = co_await resolve_until(u.host, u.port, deadline);
  if (!endpoints) throw OpenTimeout();
  if (u.secure()) {
    if (!tls) throw std::invalid_argument("a TLS context is required for " + u.scheme);
    co_return co_await ws_detail::open_tls(u, std::move(*endpoints), deadline, options,
                                           std::move(tls));
  }
  co_return co_await ws_detail::open_plain(u, std::move(*endpoints), deadline, options);
}

}  // namespace velarix::net
