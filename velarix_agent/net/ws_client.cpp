#include "velarix_agent/net/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velarix_agent/async.hpp"
#include "velarix_agent/net/url.hpp"
#include "velarix_agent/net/ws_connection_impl.hpp"

namespace velarix::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Name resolution cannot be cancelled: wait for it until the deadline, then abandon it.
asio::awaitable<tcp::resolver::results_type> resolve_until(const std::string& host,
                                                           const std::string& port,
                                                           SteadyClock::time_point deadline) {
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex), resolver(ex) {}
    asio::steady_timer timer;
    tcp::resolver resolver;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto st = std::make_shared<State>(co_await asio::this_coro::executor);
  st->timer.expires_at(deadline);
  st->resolver.async_resolve(host, port, [st](error_code ec, tcp::resolver::results_type r) {
    st->done = true;
    st->ec = ec;
    st->results = std::move(r);
    st->timer.cancel();
  });
  error_code wait_ec;
  co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  if (!st->done) throw OpenTimeout();
  if (st->ec) throw boost::system::system_error(st->ec);
  co_return st->results;
}

}  // namespace

asio::awaitable<std::shared_ptr<WsConnection>> ws_connect(std::string url,
                                                          std::shared_ptr<TlsContext> tls,
                                                          WsOptions options) {
  const Url u = parse_url(url);
  const auto deadline = SteadyClock::now() + options.open_timeout;
  auto endpoints = co_await resolve_until(u.host, u.port, deadline);
  if (u.secure()) {
    if (!tls) throw std::invalid_argument("a TLS context is required for " + u.scheme);
    co_return co_await ws_detail::open_tls(u, std::move(endpoints), deadline, options,
                                           std::move(tls));
  }
  co_return co_await ws_detail::open_plain(u, std::move(endpoints), deadline, options);
}

}  // namespace velarix::net
