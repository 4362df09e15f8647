#pragma once
// The WebSocket connection over a plain or a TLS stream. Each stream type is compiled in a
// unit of its own (ws_client_plain.cpp, ws_client_tls.cpp): they are the heaviest units of
// the agent, and two halves build side by side.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "velarix_agent/async.hpp"
#include "velarix_agent/net/tls_impl.hpp"
#include "velarix_agent/net/url.hpp"
#include "velarix_agent/net/ws_client.hpp"

namespace velarix::net::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_QUEUED_MESSAGES = 16;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

template <typename WsStream>
class WsConnectionImpl final : public WsConnection,
                               public std::enable_shared_from_this<WsConnectionImpl<WsStream>> {
 public:
  static constexpr bool TLS = !std::is_same_v<WsStream, websocket::stream<beast::tcp_stream>>;

  template <typename... A>
  WsConnectionImpl(WsOptions options, std::shared_ptr<TlsContext> tls,
                   const asio::any_io_executor& ex, A&&... a)
      : options_(options), tls_(std::move(tls)), ws_(ex, std::forward<A>(a)...), close_timer_(ex) {}

  // Ends whatever is under way on the socket (an opening handshake, a blocked write).
  void abort() { shutdown_socket(); }

  // (by value: the opening may be abandoned while it runs as a task of its own)
  asio::awaitable<void> open(Url url, tcp::resolver::results_type endpoints,
                             SteadyClock::time_point deadline) {
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_at(deadline);
    try {
      co_await lowest.async_connect(endpoints, asio::use_awaitable);
      if constexpr (TLS) {
        prepare_tls_stream(ws_.next_layer().native_handle(), url.host);
        auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                              tuple_awaitable);
        if (ec == beast::error::timeout) throw OpenTimeout();
        if (ec) throw std::runtime_error(tls_failure_text(ws_.next_layer().native_handle(), ec));
      }
      ws_.read_message_max(options_.max_message_size);
      websocket::response_type res;
      auto [ec] = co_await ws_.async_handshake(res, url.host_header(),
                                               encode_request_target(url.target), tuple_awaitable);
      if (ec == websocket::error::upgrade_declined) throw HandshakeRejected(res.result_int());
      if (ec) throw boost::system::system_error(ec);
    } catch (const boost::system::system_error& e) {
      if (e.code() == beast::error::timeout) throw OpenTimeout();
      throw;
    }
    lowest.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    std::weak_ptr<WsConnectionImpl> weak = this->shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self) return;
      if (kind == websocket::frame_type::pong) {
        self->pinger_wake_.notify();
      } else if (kind == websocket::frame_type::close && self->phase_ == Phase::open) {
        self->phase_ = Phase::peer_closing;
        // The server closes: its teardown gets the closing bound too, so a peer that
        // holds TCP open after its close frame cannot keep the connection.
        self->arm_close_deadline();
      }
    });
    phase_ = Phase::open;
    auto ex = ws_.get_executor();
    asio::co_spawn(ex, reader(this->shared_from_this()), asio::detached);
    asio::co_spawn(ex, pinger(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<void> send(std::string text) override {
    co_await write_lock_.acquire();
    SemaphoreGuard guard(write_lock_);
    if (!is_open()) throw ConnectionClosed("sent 1000 (OK); connection is closed");
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
    if (ec) throw ConnectionClosed(ec.message());
  }

  asio::awaitable<std::optional<std::string>> receive() override {
    while (queue_.empty() && phase_ != Phase::ended) {
      arrived_.reset();
      co_await arrived_.wait();
    }
    if (!queue_.empty()) {
      std::string msg = std::move(queue_.front());
      queue_.pop_front();
      room_.notify();  // wakes the reader when it waits for room
      co_return msg;
    }
    if (end_failure_.empty()) co_return std::nullopt;
    throw ConnectionClosed(end_failure_);
  }

  asio::awaitable<void> close() override {
    auto self = this->shared_from_this();
    if (phase_ != Phase::ended && phase_ != Phase::closing) {
      // (a close the server started has armed the closing bound already)
      const bool armed = phase_ == Phase::peer_closing;
      phase_ = Phase::closing;
      pinger_wake_.notify();
      // A reader paused on a full queue stays paused: the closing handshake reads (and
      // drops) what is still coming itself, and this close then ends the connection.
      if (reader_ == Reader::waiting_for_room) reader_ = Reader::held;
      // Bound the closing handshake, armed before anything queued: after close_timeout
      // the socket is simply closed. Cancelled once the connection has ended.
      if (!armed) arm_close_deadline();
      co_await control_lock_.acquire();
      SemaphoreGuard guard(control_lock_);
      auto [ec] = co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
      if (ec && phase_ != Phase::ended) shutdown_socket();
      if (phase_ != Phase::ended && reader_ == Reader::held)
        finish(ec ? ec : error_code(websocket::error::closed));
    }
    co_await ended_.wait();
  }

  bool is_open() const override { return phase_ == Phase::open || phase_ == Phase::peer_closing; }

 private:
  // The connection's life. Opening until the upgrade is done; open; peer_closing once the
  // server's close frame has come (Beast answers it; the read then ends); closing once our
  // own closing handshake has started (from open or peer_closing); ended when reading has
  // ended, with end_failure_ telling how.
  enum class Phase { opening, open, peer_closing, closing, ended };
  // What the reader does: reads, waits for room in the queue, or stays paused for good
  // because our closing handshake reads what is still coming (two reads must never run at
  // once, and the close cannot start one while the reader's is under way).
  enum class Reader { reading, waiting_for_room, held };

  void arm_close_deadline() {
    close_timer_.expires_after(options_.close_timeout);
    close_timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (!ec && self->phase_ != Phase::ended) self->shutdown_socket();
    });
  }

  void shutdown_socket() {
    socket_closed_ = true;
    room_.notify();  // a paused reader goes on, to see the end
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void finish(const error_code& ec) {
    if (phase_ == Phase::ended) return;
    const Phase was = phase_;
    phase_ = Phase::ended;
    if (!end_failure_.empty()) {
      // the keep-alive gave up on the peer before the read ended
    } else if (was == Phase::closing) {
      // our own close: a normal end
    } else if (ec == websocket::error::closed || was == Phase::peer_closing) {
      // (a teardown cut short by the closing bound still ends a received close)
      const auto code = ws_.reason().code;
      // a close frame without a status (1005 on the receiving side) is a normal close too
      const bool normal =
          code == websocket::close_code::normal || code == websocket::close_code::going_away ||
          code == websocket::close_code::none || code == websocket::close_code::no_status;
      const int shown = code == websocket::close_code::none ? 1005 : code;
      if (!normal) end_failure_ = "received " + std::to_string(shown) + "; connection closed";
    } else {
      end_failure_ = "no close frame received or sent (" + ec.message() + ")";
    }
    arrived_.notify();
    room_.notify();
    ended_.notify();
    pinger_wake_.notify();
    close_timer_.cancel();
  }

  static asio::awaitable<void> reader(std::shared_ptr<WsConnectionImpl> self) {
    for (;;) {
      while ((self->queue_.size() >= MAX_QUEUED_MESSAGES || self->reader_ == Reader::held) &&
             !self->socket_closed_ && self->phase_ != Phase::ended) {
        if (self->reader_ == Reader::reading) self->reader_ = Reader::waiting_for_room;
        self->room_.reset();
        co_await self->room_.wait();
      }
      // Ended by the close while paused; or held, and the close (which reads) ends it.
      if (self->phase_ == Phase::ended || self->reader_ == Reader::held) co_return;
      self->reader_ = Reader::reading;
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, tuple_awaitable);
      if (ec) {
        self->finish(ec);
        co_return;
      }
      if (self->phase_ == Phase::closing) continue;  // messages are read only to reach the close
      self->queue_.push_back(beast::buffers_to_string(buffer.data()));
      self->arrived_.notify();
    }
  }

  static asio::awaitable<void> pinger(std::shared_ptr<WsConnectionImpl> self) {
    while (self->is_open()) {
      // (a pong that comes unasked ends this wait early too: the next ping goes out sooner)
      self->pinger_wake_.reset();
      co_await self->pinger_wake_.wait_until(SteadyClock::now() + self->options_.ping_interval);
      if (!self->is_open()) co_return;
      // The deadline runs from now, whether or not the ping can be written yet: a ping
      // queued behind a write the server no longer reads must not postpone it.
      const auto give_up = SteadyClock::now() + self->options_.ping_timeout;
      self->pinger_wake_.reset();
      if (!self->ping_in_flight_) {
        self->ping_in_flight_ = true;
        asio::co_spawn(self->ws_.get_executor(), send_ping(self), asio::detached);
      }
      const bool woken = co_await self->pinger_wake_.wait_until(give_up);
      if (!self->is_open()) co_return;
      if (!woken) {  // no pong in time
        self->end_failure_ = "keepalive ping timeout; no close frame received";
        self->shutdown_socket();
        co_return;
      }
    }
  }

  // Owned through `self`: it ends when the ping is written or the socket is closed.
  static asio::awaitable<void> send_ping(std::shared_ptr<WsConnectionImpl> self) {
    {
      co_await self->control_lock_.acquire();
      SemaphoreGuard guard(self->control_lock_);
      if (self->is_open()) co_await self->ws_.async_ping({}, tuple_awaitable);
    }
    self->ping_in_flight_ = false;
  }

  WsOptions options_;
  std::shared_ptr<TlsContext> tls_;  // keeps the context alive for the stream
  WsStream ws_;
  asio::steady_timer close_timer_;  // the closing bound
  AsyncSemaphore write_lock_{1};
  AsyncSemaphore control_lock_{1};
  std::deque<std::string> queue_;
  Phase phase_ = Phase::opening;
  Reader reader_ = Reader::reading;
  bool socket_closed_ = false;   // shut down by us (abort, closing bound, keep-alive)
  bool ping_in_flight_ = false;  // a ping waits for the control lock or is being written
  // How the connection ended (set once it has, or by the keep-alive just before): empty for
  // a normal close, else the text receive() raises.
  std::string end_failure_;
  AsyncEvent arrived_;      // a message was queued, or the connection ended
  AsyncEvent room_;         // the queue has room, the socket was shut down, or it ended
  AsyncEvent ended_;        // the connection has ended
  AsyncEvent pinger_wake_;  // a pong came, or the connection is closing or has ended
};

// Runs the opening as a task of its own (owning the connection) and waits for it in a way
// the caller can cancel: a cancelled wait closes the socket, which ends the opening at
// once, whatever step it is in.
template <typename Conn>
asio::awaitable<void> open_cancellable(std::shared_ptr<Conn> c, Url u,
                                       tcp::resolver::results_type endpoints,
                                       SteadyClock::time_point deadline) {
  Outcome<> opened;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, c->open(std::move(u), std::move(endpoints), deadline),
                 [opened, c](std::exception_ptr e) {
                   if (e)
                     opened.set_exception(std::move(e));
                   else
                     opened.set_value();
                 });
  try {
    co_await opened.wait();
  } catch (const boost::system::system_error&) {
    c->abort();
    throw;
  }
  opened.get();
}

// Connects, opens and returns the connection (ws_client_plain.cpp / ws_client_tls.cpp).
asio::awaitable<std::shared_ptr<WsConnection>> open_plain(Url u,
                                                          tcp::resolver::results_type endpoints,
                                                          SteadyClock::time_point deadline,
                                                          WsOptions options);
asio::awaitable<std::shared_ptr<WsConnection>> open_tls(Url u,
                                                        tcp::resolver::results_type endpoints,
                                                        SteadyClock::time_point deadline,
                                                        WsOptions options,
                                                        std::shared_ptr<TlsContext> tls);

}  // namespace velarix::net::ws_detail
