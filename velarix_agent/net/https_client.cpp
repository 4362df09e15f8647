/*
 * Performs one blocking HTTP or HTTPS request on an event loop of its own. The URL is parsed and
 * the deadline fixed first; a coroutine then resolves the host, connects with or without TLS, and
 * passes the open stream to shared code that writes the request and reads the reply. One Exchange
 * carries the inputs through these steps and collects the response. A failure thrown in the
 * coroutine is stored by its completion handler and rethrown to the caller once the loop has
 * ended.
 */
#include "velarix_agent/net/https_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "velarix_agent/build_settings.hpp"
#include "velarix_agent/net/resolve.hpp"
#include "velarix_agent/net/tls_impl.hpp"
#include "velarix_agent/net/url.hpp"

namespace velarix::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Makes each awaited operation return its error code instead of throwing, so the caller can name
// the stage that failed.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Larger replies are refused rather than held in memory.
constexpr std::uint64_t MAX_BODY_BYTES = 1024 * 1024;
constexpr const char* USER_AGENT = build::USER_AGENT;

// Whole seconds are shortened: 30000 ms gives "30 s", while 1500 ms stays "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Holds references, so the URL and the caller's arguments must outlive the loop run. The deadline
// bounds the work; the timeout is kept only for error messages.
struct Exchange {
  const Url& url;
  const std::string& method;
  const std::string& body;
  const HttpHeaders& headers;
  std::chrono::milliseconds timeout;
  SteadyClock::time_point deadline;
  HttpResponse response;
};

// An expired stream reports beast::error::timeout, which is worded with the configured limit;
// other errors carry the system's own text.
[[noreturn]] void fail_io(const Exchange& x, const char* stage, const error_code& ec) {
  if (ec == beast::error::timeout)
    throw HttpTransportError("timed out after " + seconds_text(x.timeout) + " " + stage + " " +
                             x.url.host_header());
  throw HttpTransportError(std::string(stage) + " " + x.url.host_header() +
                           " failed: " + ec.message());
}

http::request<http::string_body> build_request(const Exchange& x) {
  http::verb verb = http::string_to_verb(x.method);
  if (verb == http::verb::unknown) throw HttpTransportError("unknown HTTP method " + x.method);
  http::request<http::string_body> req{verb, encode_request_target(x.url.target), 11};
  req.set(http::field::host, x.url.host_header());
  req.set(http::field::user_agent, USER_AGENT);
  req.set(http::field::accept, "*/*");
  req.set(http::field::connection, "close");
  // Set after the defaults, so a caller's header replaces one of the same name; a name given twice
  // keeps its last value.
  for (const auto& [name, value] : x.headers) req.set(name, value);
  req.body() = x.body;
  // Computes Content-Length from the body, so it must follow the body assignment. An empty POST or
  // PUT still announces a length of 0, whereas a GET without a body sends none.
  if (!x.body.empty() || verb == http::verb::post || verb == http::verb::put) req.prepare_payload();
  return req;
}

// Writes the request and reads the whole response; the stream's expiry (set once to the
// deadline) bounds every step.
template <typename Stream>
asio::awaitable<void> talk(Stream& stream, Exchange& x) {
  auto req = build_request(x);
  if (auto [ec, n] = co_await http::async_write(stream, req, tuple_awaitable); ec)
    fail_io(x, "sending the request to", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(MAX_BODY_BYTES);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  // Applies only when neither chunking nor Content-Length frames the body. A reply that announced
  // 100 bytes and broke off after 60 therefore stays an error.
  if (ec == asio::ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done() &&
      !parser.chunked() && !parser.content_length()) {
    // A body that ends with the connection: a missing TLS close_notify still ends it.
    error_code eof_ec;
    parser.put_eof(eof_ec);
    ec = eof_ec;
  } else if (ec == asio::ssl::error::stream_truncated && parser.is_done()) {
    ec = {};
  }
  if (ec == http::error::body_limit)
    throw HttpTransportError("the response from " + x.url.host_header() + " is larger than " +
                             std::to_string(MAX_BODY_BYTES) + " bytes");
  if (ec) fail_io(x, "reading the response from", ec);
  auto res = parser.release();
  x.response.status = static_cast<int>(res.result_int());
  x.response.body = std::move(res.body());
}

asio::awaitable<void> exchange_plain(tcp::resolver::results_type endpoints, Exchange& x) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // An absolute time, set once: connecting, writing and reading all draw on the same remaining
  // time.
  stream.expires_at(x.deadline);
  if (auto [ec, ep] = co_await stream.async_connect(endpoints, tuple_awaitable); ec)
    fail_io(x, "connecting to", ec);
  co_await talk(stream, x);
  error_code ignored;
  // The response is already stored, so an error while closing no longer matters.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> exchange_tls(tcp::resolver::results_type endpoints, Exchange& x,
                                   TlsContext& tls) {
  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, tls.ctx);
  // The expiry and the TCP connect belong to the socket layer beneath TLS; the handshake and the
  // exchange above it are bounded by the same timer.
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(x.deadline);
  if (auto [ec, ep] = co_await lowest.async_connect(endpoints, tuple_awaitable); ec)
    fail_io(x, "connecting to", ec);
  // Must come before the handshake, which sends the server name and checks the certificate against
  // the host set here.
  prepare_tls_stream(stream.native_handle(), x.url.host);
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
      ec) {
    // A timeout goes through the common wording, because the TLS text below would not mention the
    // time limit.
    if (ec == beast::error::timeout) fail_io(x, "in the TLS handshake with", ec);
    throw HttpTransportError("TLS handshake with " + x.url.host_header() +
                             " failed: " + tls_failure_text(stream.native_handle(), ec));
  }
  co_await talk(stream, x);
  // No TLS shutdown: the request said "Connection: close" and the reply is complete.
  error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

HttpResponse https_request(const std::string& method, const std::string& url,
                           const std::string& body, const HttpHeaders& headers,
                           std::chrono::milliseconds timeout, std::shared_ptr<TlsContext> tls) {
  Url u;
  try {
    u = parse_url(url);
  } catch (const std::invalid_argument& e) {
    throw HttpTransportError(e.what());
  }
  if (u.scheme != "http" && u.scheme != "https")
    throw HttpTransportError("Invalid URL scheme for HTTP: " + u.scheme);
  // Taken before the lookup, so resolving uses up the same allowance: with a 10 s timeout, a 4 s
  // lookup leaves 6 s for everything else.
  const auto deadline = SteadyClock::now() + timeout;
  Exchange x{u, method, body, headers, timeout, deadline, {}};

  // Everything runs on a private loop: the lookup (abandoned at the deadline), then the
  // exchange, which the stream's expiry bounds.
  asio::io_context ioc;
  std::exception_ptr failure;
  bool finished = false;
  // The coroutine reaches its captures through this closure, so the closure is kept in a named
  // variable that lives until the loop has finished.
  auto work = [&]() -> asio::awaitable<void> {
    std::optional<tcp::resolver::results_type> endpoints;
    try {
      endpoints = co_await resolve_until(u.host, u.port, deadline);
    } catch (const boost::system::system_error& e) {
      throw HttpTransportError("cannot resolve " + u.host + ": " + e.code().message());
    }
    if (!endpoints)
      throw HttpTransportError("timed out after " + seconds_text(timeout) + " while resolving " +
                               u.host);
    // Without a context from the caller, one is obtained only when the URL needs TLS. Storing it
    // in the parameter keeps it alive while the stream uses it.
    if (u.secure() && !tls) {
      try {
        tls = make_client_tls_context(std::nullopt);
      } catch (const std::exception& e) {
        throw HttpTransportError(e.what());
      }
    }
    if (u.secure())
      co_await exchange_tls(std::move(*endpoints), x, *tls);
    else
      co_await exchange_plain(std::move(*endpoints), x);
  };
  // An exception leaving the coroutine arrives here as a pointer, null on success.
  asio::co_spawn(ioc, work(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  ioc.run();
  if (failure) {
    // The order matters: HttpTransportError is also a std::exception and must pass through
    // unchanged, with its stage and host. For system errors the code's message alone is used.
    try {
      std::rethrow_exception(failure);
    } catch (const HttpTransportError&) {
      throw;
    } catch (const boost::system::system_error& e) {
      throw HttpTransportError(e.code().message());
    } catch (const std::exception& e) {
      throw HttpTransportError(e.what());
    }
  }
  // Catches a loop that ran out of work before the coroutine completed, which would otherwise
  // return an empty response with status 0.
  if (!finished) throw HttpTransportError("the request to " + u.host_header() + " did not finish");
  return std::move(x.response);
}

}  // namespace velarix::net
