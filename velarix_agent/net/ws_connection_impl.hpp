#pragma once
// The WebSocket connection over a plain or a TLS stream. Each stream type is compiled in a
// unit of its own (ws_client_plain.cpp, ws_client_tls.cpp): they are the heaviest units of
// the agent, and two halves build side by side.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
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
      : options_(options),
        tls_(std::move(tls)),
        ws_(ex, std::forward<A>(a)...),
        data_timer_(ex),
        end_timer_(ex),
        ping_timer_(ex),
        close_timer_(ex) {}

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
        self->pong_received_ = true;
        self->ping_timer_.cancel();
      } else if (kind == websocket::frame_type::close && !self->closing_) {
        self->close_received_ = true;
        // The server closes: its teardown gets the closing bound too, so a peer that
        // holds TCP open after its close frame cannot keep the connection.
        self->arm_close_deadline();
      }
    });
    open_ = true;
    auto ex = ws_.get_executor();
    asio::co_spawn(ex, reader(this->shared_from_this()), asio::detached);
    asio::co_spawn(ex, pinger(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<void> send(std::string text) override {
    co_await write_lock_.acquire();
    SemaphoreGuard guard(write_lock_);
    if (!open_ || closing_) throw ConnectionClosed("sent 1000 (OK); connection is closed");
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
    if (ec) throw ConnectionClosed(ec.message());
  }

  asio::awaitable<std::optional<std::string>> receive() override {
    while (queue_.empty() && !ended_) {
      data_timer_.expires_at(SteadyClock::time_point::max());
      error_code ec;
      co_await data_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!queue_.empty()) {
      std::string msg = std::move(queue_.front());
      queue_.pop_front();
      data_timer_.cancel();  // wakes the reader when it waits for room
      co_return msg;
    }
    if (end_normal_) co_return std::nullopt;
    throw ConnectionClosed(end_text_);
  }

  asio::awaitable<void> close() override {
    auto self = this->shared_from_this();
    if (!ended_ && !closing_) {
      closing_ = true;
      ping_timer_.cancel();
      // A reader paused on a full queue stays paused: the closing handshake reads (and
      // drops) what is still coming itself, and this close then ends the connection.
      if (reader_paused_) hold_reads_ = true;
      // Bound the closing handshake, armed before anything queued: after close_timeout
      // the socket is simply closed. Cancelled once the connection has ended.
      arm_close_deadline();
      co_await control_lock_.acquire();
      SemaphoreGuard guard(control_lock_);
      auto [ec] = co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
      if (ec && !ended_) shutdown_socket();
      if (!ended_ && hold_reads_) finish(ec ? ec : error_code(websocket::error::closed));
    }
    while (!ended_) {
      end_timer_.expires_at(SteadyClock::time_point::max());
      error_code ec;
      co_await end_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  bool is_open() const override { return open_ && !ended_ && !closing_; }

 private:
  void arm_close_deadline() {
    if (close_armed_ || ended_) return;
    close_armed_ = true;
    close_timer_.expires_after(options_.close_timeout);
    close_timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (!ec && !self->ended_) self->shutdown_socket();
    });
  }

  void shutdown_socket() {
    socket_closed_ = true;
    data_timer_.cancel();  // a paused reader goes on, to see the end
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void finish(const error_code& ec) {
    ended_ = true;
    open_ = false;
    if (keepalive_failed_) {
      end_normal_ = false;
      end_text_ = "keepalive ping timeout; no close frame received";
    } else if (closing_) {
      end_normal_ = true;  // our own close
    } else if (ec == websocket::error::closed || close_received_) {
      // (a teardown cut short by the closing bound still ends a received close)
      const auto code = ws_.reason().code;
      // a close frame without a status (1005 on the receiving side) is a normal close too
      end_normal_ = code == websocket::close_code::normal ||
                    code == websocket::close_code::going_away ||
                    code == websocket::close_code::none || code == websocket::close_code::no_status;
      const int shown = code == websocket::close_code::none ? 1005 : code;
      end_text_ = "received " + std::to_string(shown) + "; connection closed";
    } else {
      end_normal_ = false;
      end_text_ = "no close frame received or sent (" + ec.message() + ")";
    }
    data_timer_.cancel();
    end_timer_.cancel();
    ping_timer_.cancel();
    close_timer_.cancel();
  }

  static asio::awaitable<void> reader(std::shared_ptr<WsConnectionImpl> self) {
    for (;;) {
      while ((self->queue_.size() >= MAX_QUEUED_MESSAGES || self->hold_reads_) &&
             !self->socket_closed_ && !self->ended_) {
        self->reader_paused_ = true;
        self->data_timer_.expires_at(SteadyClock::time_point::max());
        error_code ec;
        co_await self->data_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      self->reader_paused_ = false;
      if (self->ended_) co_return;  // the close ended it while the reader was paused
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, tuple_awaitable);
      if (ec) {
        self->finish(ec);
        co_return;
      }
      if (self->closing_) continue;  // closing: messages are read only to reach the close
      self->queue_.push_back(beast::buffers_to_string(buffer.data()));
      self->data_timer_.cancel();
    }
  }

  static asio::awaitable<void> pinger(std::shared_ptr<WsConnectionImpl> self) {
    while (!self->ended_ && !self->closing_) {
      self->ping_timer_.expires_after(self->options_.ping_interval);
      error_code ec;
      co_await self->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->ended_ || self->closing_) co_return;
      // The deadline runs from now, whether or not the ping can be written yet: a ping
      // queued behind a write the server no longer reads must not postpone it.
      const auto give_up = SteadyClock::now() + self->options_.ping_timeout;
      self->pong_received_ = false;
      if (!self->ping_in_flight_) {
        self->ping_in_flight_ = true;
        asio::co_spawn(self->ws_.get_executor(), send_ping(self), asio::detached);
      }
      while (!self->pong_received_ && !self->ended_ && !self->closing_ && SteadyClock::now() < give_up) {
        self->ping_timer_.expires_at(give_up);
        co_await self->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!self->pong_received_ && !self->ended_ && !self->closing_) {
        self->keepalive_failed_ = true;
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
      if (!self->ended_ && !self->closing_) co_await self->ws_.async_ping({}, tuple_awaitable);
    }
    self->ping_in_flight_ = false;
  }

  WsOptions options_;
  std::shared_ptr<TlsContext> tls_;  // keeps the context alive for the stream
  WsStream ws_;
  asio::steady_timer data_timer_;
  asio::steady_timer end_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer close_timer_;
  AsyncSemaphore write_lock_{1};
  AsyncSemaphore control_lock_{1};
  std::deque<std::string> queue_;
  bool open_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool end_normal_ = false;
  bool keepalive_failed_ = false;
  bool pong_received_ = false;
  bool ping_in_flight_ = false;
  bool close_armed_ = false;
  bool socket_closed_ = false;
  bool close_received_ = false;
  bool reader_paused_ = false;
  bool hold_reads_ = false;
  std::string end_text_;
};

// Runs the opening as a task of its own (owning the connection) and waits for it in a way
// the caller can cancel: a cancelled wait closes the socket, which ends the opening at
// once, whatever step it is in.
template <typename Conn>
asio::awaitable<void> open_cancellable(std::shared_ptr<Conn> c, Url u,
                                       tcp::resolver::results_type endpoints,
                                       SteadyClock::time_point deadline) {
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    std::exception_ptr error;
  };
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>(ex);
  st->timer.expires_at(SteadyClock::time_point::max());
  asio::co_spawn(ex, c->open(std::move(u), std::move(endpoints), deadline),
                 [st, c](std::exception_ptr e) {
                   st->done = true;
                   st->error = e;
                   st->timer.cancel();
                 });
  error_code ec;
  co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!st->done) {
    c->abort();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (st->error) std::rethrow_exception(st->error);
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
