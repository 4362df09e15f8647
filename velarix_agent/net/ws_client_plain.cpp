// The WebSocket connection over plain TCP (ws://).
#include "velarix_agent/net/ws_connection_impl.hpp"

namespace velarix::net::ws_detail {

using PlainWs = websocket::stream<beast::tcp_stream>;

// The caller gets the connection only after open_cancellable has finished, so a failed opening
// leaves as an exception and no half-open object is returned.
asio::awaitable<std::shared_ptr<WsConnection>> open_plain(Url u,
                                                          tcp::resolver::results_type endpoints,
                                                          SteadyClock::time_point deadline,
                                                          WsOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The null context fits here because the plain stream has no TLS step.
  auto c = std::make_shared<WsConnectionImpl<PlainWs>>(options, nullptr, ex);
  co_await open_cancellable(c, std::move(u), std::move(endpoints), deadline);
  co_return c;
}

}  // namespace velarix::net::ws_detail
