// The WebSocket connection over TLS (wss://).
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "velarix_agent/net/ws_connection_impl.hpp"

namespace velarix::net::ws_detail {

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// `tls` must not be null, as its context is dereferenced before any connecting starts.
asio::awaitable<std::shared_ptr<WsConnection>> open_tls(Url u,
                                                        tcp::resolver::results_type endpoints,
                                                        SteadyClock::time_point deadline,
                                                        WsOptions options,
                                                        std::shared_ptr<TlsContext> tls) {
  auto ex = co_await asio::this_coro::executor;
  // The stream is built on tls->ctx while the connection also shares ownership of `tls`. That
  // member is declared before the stream, so the context is destroyed after it.
  auto c = std::make_shared<WsConnectionImpl<TlsWs>>(options, tls, ex, tls->ctx);
  co_await open_cancellable(c, std::move(u), std::move(endpoints), deadline);
  co_return c;
}

}  // namespace velarix::net::ws_detail
