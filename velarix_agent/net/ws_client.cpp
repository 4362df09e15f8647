// The WebSocket client connection, over plain TCP (ws://) or TLS (wss://): OpenSSL straight
// on the socket, frames read and written here (net/ws_wire.hpp), and the loop told only when
// the socket can be read or written. An idle connection's heartbeat then costs one write
// and, for the server's answer, one wake-up and two reads, with no layers in between.
#include "velarix_agent/net/ws_client.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "velarix_agent/async.hpp"
#include "velarix_agent/net/resolve.hpp"
#include "velarix_agent/net/tls_impl.hpp"
#include "velarix_agent/net/url.hpp"
#include "velarix_agent/net/ws_wire.hpp"
#include "velarix_agent/platform/system_lookups.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using ws_wire::Opcode;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t MAX_QUEUED_MESSAGES = 16;
// The read buffer: frames are taken out of it as they come, so it never holds more.
constexpr std::size_t READ_BUFFER = 16 * 1024;
// The longest upgrade answer taken (its header; no body is read).
constexpr std::size_t MAX_UPGRADE_ANSWER = 8 * 1024;
// A write buffer grown past this by a large message is given back after it.
constexpr std::size_t KEPT_WRITE_BUFFER = 64 * 1024;

class Connection final : public WsConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(const asio::any_io_executor& ex, WsOptions options, std::shared_ptr<TlsContext> tls)
      : options_(options),
        tls_(std::move(tls)),
        socket_(ex),
        open_timer_(ex),
        close_timer_(ex),
        rbuf_(READ_BUFFER) {
    // The masking keys: a generator seeded from OpenSSL's random source per connection.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&mask_state_), sizeof mask_state_) != 1)
      mask_state_ = (std::uint64_t(std::random_device{}()) << 32) | std::random_device{}();
    if (mask_state_ == 0) mask_state_ = 0x9E3779B97F4A7C15ull;
  }

  ~Connection() override {
    if (ssl_) SSL_free(ssl_);  // (the socket is not the session's to close)
  }

  // Ends whatever is under way on the socket (an opening step, a blocked write).
  void abort() { shutdown_socket(); }

  // Connects, runs the TLS handshake and the upgrade, all before `deadline`, then starts the
  // reader and the keep-alive.
  asio::awaitable<void> open(Url url, tcp::resolver::results_type endpoints,
                             SteadyClock::time_point deadline) {
    open_timer_.expires_at(deadline);
    open_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->phase_ != Phase::opening) return;
      self->timed_out_ = true;
      self->shutdown_socket();
    });
    try {
      co_await connect(endpoints);
      if (tls_) co_await tls_handshake(url.host);
      co_await upgrade(url);
    } catch (...) {
      open_timer_.cancel();
      if (timed_out_) throw OpenTimeout();
      throw;
    }
    open_timer_.cancel();
    phase_ = Phase::open;
    auto ex = socket_.get_executor();
    asio::co_spawn(ex, reader(shared_from_this()), asio::detached);
    asio::co_spawn(ex, pinger(shared_from_this()), asio::detached);
  }

  asio::awaitable<void> send(std::string text) override {
    co_await write_lock_.acquire();
    SemaphoreGuard guard(write_lock_);
    // (nothing goes after our close frame, which also answers a close of the server)
    if (!is_open() || close_sent_) throw ConnectionClosed("sent 1000 (OK); connection is closed");
    const error_code ec = co_await write_frame(Opcode::text, text);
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
    auto self = shared_from_this();
    if (phase_ != Phase::ended && phase_ != Phase::closing) {
      // (a close the server started has armed the closing bound already)
      const bool armed = phase_ == Phase::peer_closing;
      phase_ = Phase::closing;
      pinger_wake_.notify();
      // A reader paused on a full queue goes on: it reads (and drops) what is still coming,
      // up to the server's close frame.
      room_.notify();
      // Bound the closing handshake, armed before anything queued: after close_timeout the
      // socket is simply closed. Cancelled once the connection has ended.
      if (!armed) arm_close_deadline();
      co_await send_close(ws_wire::CLOSE_NORMAL);
    }
    co_await ended_.wait();
  }

  bool is_open() const override { return phase_ == Phase::open || phase_ == Phase::peer_closing; }

 private:
  // The connection's life. Opening until the upgrade is done; open; peer_closing once the
  // server's close frame has come (it is answered, then the socket torn down); closing once
  // our own closing handshake has started (from open or peer_closing); ended when reading
  // has ended, with end_failure_ telling how.
  enum class Phase { opening, open, peer_closing, closing, ended };
  // What a read or a write that could not go on now waits for.
  enum class Want { none, read, write };

  // --- the socket, plain or TLS -------------------------------------------------------------

  // What an OpenSSL call's failure means: a wait (want_ set, no error), the peer's end, or
  // an error.
  error_code ssl_failure(int result) {
    int err = SSL_get_error(ssl_, result);
    // SSL_get_error reports an error whenever this thread's error queue holds one, even one
    // that other code left there. The queue is not cleared before every read and write (that
    // costs more than the read of a heartbeat's answer). An error while the session says it
    // waits for the socket may be such a leftover: the queue is cleared and the call waits
    // and is made again, once. If that one fails too, its error is its own.
    if ((err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) && !queue_cleared_ &&
        (SSL_want_read(ssl_) || SSL_want_write(ssl_))) {
      ERR_clear_error();
      queue_cleared_ = true;
      err = SSL_want_read(ssl_) ? SSL_ERROR_WANT_READ : SSL_ERROR_WANT_WRITE;
    }
    switch (err) {
      case SSL_ERROR_WANT_READ:
        want_ = Want::read;
        return {};
      case SSL_ERROR_WANT_WRITE:
        want_ = Want::write;
        return {};
      case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;  // the server's close_notify
      case SSL_ERROR_SYSCALL: {
        const int e = host_system::last_socket_error();
        ERR_clear_error();
        if (e == 0) return asio::ssl::error::stream_truncated;
        return error_code(e, asio::error::get_system_category());
      }
      default: {
        const unsigned long e = ERR_get_error();
        ERR_clear_error();
        // (OpenSSL 3's name for a stream that ended without its close_notify)
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          return asio::ssl::error::stream_truncated;
        return error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
    }
  }

  // One read without waiting: the bytes read, or 0 with want_ set when it must wait, or 0
  // with an error (eof when the server ended the stream). A socket this side has closed is
  // never touched again: its number may already name another file.
  std::size_t read_some(char* p, std::size_t n, error_code& ec) {
    want_ = Want::none;
    if (!socket_.is_open()) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    if (!ssl_) {
      const std::size_t got = socket_.read_some(asio::buffer(p, n), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        want_ = Want::read;
      }
      return got;
    }
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_, p, n, &got);
    if (r == 1) {
      queue_cleared_ = false;
      return got;
    }
    ec = ssl_failure(r);
    return 0;
  }

  // One write without waiting, as read_some. A TLS write is taken whole or not at all; one
  // that must wait is made again with the same bytes.
  std::size_t write_some(const char* p, std::size_t n, error_code& ec) {
    want_ = Want::none;
    if (!socket_.is_open()) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    if (!ssl_) {
      const std::size_t put = socket_.write_some(asio::buffer(p, n), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        want_ = Want::write;
      }
      return put;
    }
    std::size_t put = 0;
    const int r = SSL_write_ex(ssl_, p, n, &put);
    if (r == 1) {
      queue_cleared_ = false;
      return put;
    }
    ec = ssl_failure(r);
    return 0;
  }

  asio::awaitable<error_code> wait_for(Want w) {
    auto [ec] = co_await socket_.async_wait(
        w == Want::write ? tcp::socket::wait_write : tcp::socket::wait_read, tuple_awaitable);
    co_return ec;
  }

  asio::awaitable<error_code> write_all(std::string_view data) {
    for (;;) {
      error_code ec;
      const std::size_t n = write_some(data.data(), data.size(), ec);
      if (ec) co_return ec;
      data.remove_prefix(n);
      if (data.empty()) co_return error_code{};
      if (want_ != Want::none) {
        if (const error_code w = co_await wait_for(want_)) co_return w;
      }
    }
  }

  // Sends one frame; the caller holds the write lock.
  asio::awaitable<error_code> write_frame(Opcode op, std::string_view payload) {
    wbuf_.clear();
    ws_wire::append_frame(wbuf_, op, payload, next_mask());
    const error_code ec = co_await write_all(wbuf_);
    if (wbuf_.capacity() > KEPT_WRITE_BUFFER) std::string().swap(wbuf_);
    co_return ec;
  }

  std::uint32_t next_mask() {
    // xorshift64*
    mask_state_ ^= mask_state_ >> 12;
    mask_state_ ^= mask_state_ << 25;
    mask_state_ ^= mask_state_ >> 27;
    return static_cast<std::uint32_t>((mask_state_ * 0x2545F4914F6CDD1Dull) >> 32);
  }

  // --- opening ------------------------------------------------------------------------------

  // Tries each address in turn, as long as the opening has not been ended.
  asio::awaitable<void> connect(const tcp::resolver::results_type& endpoints) {
    error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      if (socket_closed_) break;
      error_code ec;
      if (socket_.is_open()) socket_.close(ec);
      socket_.open(entry.endpoint().protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      auto [connect_ec] = co_await socket_.async_connect(entry.endpoint(), tuple_awaitable);
      if (!connect_ec && !socket_closed_) {
        socket_.set_option(tcp::no_delay(true), ec);  // each message is one write
        socket_.non_blocking(true, ec);
        if (ec) throw boost::system::system_error(ec);
        co_return;
      }
      last = connect_ec ? connect_ec : error_code(asio::error::operation_aborted);
    }
    if (socket_closed_) last = asio::error::operation_aborted;
    throw boost::system::system_error(last);
  }

  asio::awaitable<void> tls_handshake(const std::string& host) {
    ssl_ = SSL_new(tls_->ctx.native_handle());
    if (!ssl_) throw std::runtime_error("cannot start a TLS session");
    prepare_tls_stream(ssl_, host);
    // The whole of what has arrived is read at once (one read for a small record).
    SSL_set_read_ahead(ssl_, 1);
    if (SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1)
      throw std::runtime_error("cannot start a TLS session");
    for (;;) {
      want_ = Want::none;
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) co_return;
      const error_code ec = ssl_failure(r);
      if (ec) throw std::runtime_error(tls_failure_text(ssl_, ec));
      if (const error_code w = co_await wait_for(want_)) throw boost::system::system_error(w);
    }
  }

  asio::awaitable<void> upgrade(const Url& url) {
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
      std::random_device rd;
      for (auto& b : nonce) b = static_cast<unsigned char>(rd());
    }
    const std::string key = ws_wire::handshake_key(nonce);
    const std::string request =
        ws_wire::upgrade_request(url.host_header(), encode_request_target(url.target), key);
    if (const error_code ec = co_await write_all(request)) throw boost::system::system_error(ec);
    for (;;) {
      const std::string_view got(rbuf_.data(), rend_);
      if (auto answer = ws_wire::read_upgrade_answer(got, key)) {
        if (answer->status != 101) throw HandshakeRejected(answer->status);
        if (!answer->problem.empty())
          throw std::runtime_error("bad WebSocket upgrade answer: " + answer->problem);
        rpos_ = answer->size;  // what follows is already the first frame
        co_return;
      }
      if (rend_ >= MAX_UPGRADE_ANSWER)
        throw std::runtime_error("WebSocket upgrade answer too long");
      error_code ec;
      rend_ += read_some(rbuf_.data() + rend_, MAX_UPGRADE_ANSWER - rend_, ec);
      if (ec) throw boost::system::system_error(ec);
      if (want_ != Want::none) {
        if (const error_code w = co_await wait_for(want_)) throw boost::system::system_error(w);
      }
    }
  }

  // --- reading ------------------------------------------------------------------------------

  static asio::awaitable<void> reader(std::shared_ptr<Connection> self) {
    co_await self->read_frames();
  }

  asio::awaitable<void> read_frames() {
    for (;;) {
      // A full queue pauses reading, except on the way to the close frame.
      while (queue_.size() >= MAX_QUEUED_MESSAGES && phase_ != Phase::closing && !socket_closed_ &&
             phase_ != Phase::ended) {
        room_.reset();
        co_await room_.wait();
      }
      if (phase_ == Phase::ended) co_return;
      if (!in_frame_) {
        const std::string_view buffered(rbuf_.data() + rpos_, rend_ - rpos_);
        const auto h = ws_wire::read_header(buffered, frame_);
        if (h == ws_wire::HeaderRead::invalid) {
          co_await fail(ws_wire::CLOSE_PROTOCOL_ERROR, boost::system::errc::protocol_error);
          co_return;
        }
        if (h == ws_wire::HeaderRead::complete) {
          rpos_ += frame_.size;
          in_frame_ = true;
          remaining_ = frame_.length;
          if (!ws_wire::is_control(frame_.opcode)) {
            // A new message, or the next part of the one under way: never both.
            if ((frame_.opcode == Opcode::continuation) != in_message_) {
              co_await fail(ws_wire::CLOSE_PROTOCOL_ERROR, boost::system::errc::protocol_error);
              co_return;
            }
            if (!in_message_) {
              in_message_ = true;
              message_op_ = frame_.opcode;
            }
            if (remaining_ >
                options_.max_message_size - std::min(message_.size(), options_.max_message_size)) {
              co_await fail(ws_wire::CLOSE_TOO_BIG, boost::system::errc::message_size);
              co_return;
            }
          }
        }
      }
      if (in_frame_) {
        std::string& into = ws_wire::is_control(frame_.opcode) ? control_ : message_;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rend_ - rpos_));
        into.append(rbuf_.data() + rpos_, take);
        rpos_ += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          in_frame_ = false;
          if (ws_wire::is_control(frame_.opcode)) {
            const bool go_on = co_await on_control();
            control_.clear();
            if (!go_on) co_return;
          } else if (frame_.fin) {
            in_message_ = false;
            if (message_op_ == Opcode::text && !text::is_valid_utf8(message_)) {
              co_await fail(ws_wire::CLOSE_BAD_PAYLOAD, boost::system::errc::illegal_byte_sequence);
              co_return;
            }
            // While closing, messages are read only to reach the close frame.
            if (phase_ != Phase::closing) {
              queue_.push_back(std::move(message_));
              arrived_.notify();
            }
            message_ = std::string();
          }
          continue;
        }
      }
      // More bytes are needed: what is left of the buffer moves to its start.
      if (rpos_ == rend_) {
        rpos_ = rend_ = 0;
      } else if (rpos_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
      }
      error_code ec;
      rend_ += read_some(rbuf_.data() + rend_, rbuf_.size() - rend_, ec);
      if (!ec && want_ != Want::none) ec = co_await wait_for(want_);
      if (ec) {
        finish(ec);
        co_return;
      }
    }
  }

  // A control frame has been read whole (its payload in control_). False when reading ends.
  asio::awaitable<bool> on_control() {
    switch (frame_.opcode) {
      case Opcode::ping:
        if (phase_ == Phase::open) {
          co_await write_lock_.acquire();
          SemaphoreGuard guard(write_lock_);
          // (a failed answer shows at the next read)
          if (phase_ == Phase::open && !close_sent_) co_await write_frame(Opcode::pong, control_);
        }
        co_return true;
      case Opcode::pong:
        if (!close_sent_) pinger_wake_.notify();
        co_return true;
      default:
        break;
    }
    const auto code = ws_wire::read_close(control_);
    if (!code) {
      co_await fail(ws_wire::CLOSE_PROTOCOL_ERROR, boost::system::errc::protocol_error);
      co_return false;
    }
    received_code_ = *code;
    if (phase_ == Phase::open) {
      phase_ = Phase::peer_closing;
      // The server closes: its teardown gets the closing bound too, so a peer that holds
      // TCP open after its close frame cannot keep the connection.
      arm_close_deadline();
    }
    // Answered with the server's own code (a close without one with a normal close).
    co_await send_close(*code == ws_wire::CLOSE_NO_STATUS ? ws_wire::CLOSE_NORMAL : *code);
    co_await teardown();
    finish(error_code(asio::error::eof));
    co_return false;
  }

  // The server broke the protocol or sent too much: the connection fails with `code`.
  asio::awaitable<void> fail(std::uint16_t code, boost::system::errc::errc_t why) {
    co_await send_close(code);
    co_await teardown();
    finish(boost::system::errc::make_error_code(why));
  }

  // Sends our close frame once; nothing is written after it.
  asio::awaitable<void> send_close(std::uint16_t code) {
    if (close_sent_) co_return;
    co_await write_lock_.acquire();
    SemaphoreGuard guard(write_lock_);
    if (close_sent_ || phase_ == Phase::ended) co_return;
    close_sent_ = true;
    const error_code ec = co_await write_frame(Opcode::close, ws_wire::close_payload(code));
    if (ec && phase_ != Phase::ended) shutdown_socket();
  }

  // After the close frames: TLS's close_notify, our half of TCP shut, then what the server
  // still sends is read and dropped until it closes TCP (it should close first), within the
  // closing bound.
  asio::awaitable<void> teardown() {
    error_code ec;
    if (ssl_ && socket_.is_open()) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    if (socket_.is_open()) socket_.shutdown(tcp::socket::shutdown_send, ec);
    char sink[512];
    while (socket_.is_open()) {
      socket_.read_some(asio::buffer(sink), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (co_await wait_for(Want::read)) break;
      } else if (ec) {
        break;
      }
    }
    shutdown_socket();
  }

  void arm_close_deadline() {
    close_timer_.expires_after(options_.close_timeout);
    close_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && self->phase_ != Phase::ended) self->shutdown_socket();
    });
  }

  void shutdown_socket() {
    socket_closed_ = true;
    room_.notify();  // a paused reader goes on, to see the end
    error_code ec;
    if (!socket_.is_open()) return;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // Reading has ended: how, from the phase it ended in and `ec`.
  void finish(const error_code& ec) {
    if (phase_ == Phase::ended) return;
    const Phase was = phase_;
    phase_ = Phase::ended;
    if (!end_failure_.empty()) {
      // the keep-alive gave up on the peer before the read ended
    } else if (was == Phase::closing) {
      // our own close: a normal end
    } else if (was == Phase::peer_closing) {
      // (a teardown cut short by the closing bound still ends a received close)
      const std::uint16_t code = received_code_;
      // a close frame without a status (1005 on the receiving side) is a normal close too
      const bool normal =
          code == ws_wire::CLOSE_NORMAL || code == 1001 || code == ws_wire::CLOSE_NO_STATUS;
      if (!normal) end_failure_ = "received " + std::to_string(code) + "; connection closed";
    } else {
      end_failure_ = "no close frame received or sent (" + ec.message() + ")";
    }
    shutdown_socket();
    arrived_.notify();
    room_.notify();
    ended_.notify();
    pinger_wake_.notify();
    close_timer_.cancel();
  }

  // --- keep-alive ---------------------------------------------------------------------------

  static asio::awaitable<void> pinger(std::shared_ptr<Connection> self) {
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
        asio::co_spawn(self->socket_.get_executor(), send_ping(self), asio::detached);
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
  static asio::awaitable<void> send_ping(std::shared_ptr<Connection> self) {
    {
      co_await self->write_lock_.acquire();
      SemaphoreGuard guard(self->write_lock_);
      if (self->is_open() && !self->close_sent_) co_await self->write_frame(Opcode::ping, {});
    }
    self->ping_in_flight_ = false;
  }

  WsOptions options_;
  std::shared_ptr<TlsContext> tls_;  // null for ws://; keeps the context alive for ssl_
  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  asio::steady_timer open_timer_;   // the opening's deadline
  asio::steady_timer close_timer_;  // the closing bound
  Want want_ = Want::none;          // what the last read or write must wait for
  bool queue_cleared_ = false;      // a failure was taken for another's leftover error
  bool timed_out_ = false;          // the opening's deadline passed
  AsyncSemaphore write_lock_{1};    // one frame at a time, whole
  std::string wbuf_;                // the frame being written (under the write lock)
  std::uint64_t mask_state_ = 0;
  bool close_sent_ = false;

  std::vector<char> rbuf_;  // bytes read and not yet taken: [rpos_, rend_)
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  ws_wire::FrameHeader frame_;  // the frame being read, once its header is in
  bool in_frame_ = false;
  std::uint64_t remaining_ = 0;  // of its payload
  bool in_message_ = false;      // a data frame without FIN has come
  Opcode message_op_ = Opcode::text;
  std::string message_;  // the message being read
  std::string control_;  // the control frame's payload
  std::uint16_t received_code_ = ws_wire::CLOSE_NO_STATUS;

  std::deque<std::string> queue_;
  Phase phase_ = Phase::opening;
  bool socket_closed_ = false;   // shut down by us (abort, closing bound, keep-alive, end)
  bool ping_in_flight_ = false;  // a ping waits for the write lock or is being written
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
asio::awaitable<void> open_cancellable(std::shared_ptr<Connection> c, Url u,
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

}  // namespace

asio::awaitable<std::shared_ptr<WsConnection>> ws_connect(std::string url,
                                                          std::shared_ptr<TlsContext> tls,
                                                          WsOptions options) {
  const Url u = parse_url(url);
  const auto deadline = SteadyClock::now() + options.open_timeout;
  auto endpoints = co_await resolve_until(u.host, u.port, deadline);
  if (!endpoints) throw OpenTimeout();
  if (u.secure() && !tls) throw std::invalid_argument("a TLS context is required for " + u.scheme);
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(ex, options, u.secure() ? std::move(tls) : nullptr);
  co_await open_cancellable(c, u, std::move(*endpoints), deadline);
  co_return c;
}

}  // namespace velarix::net
