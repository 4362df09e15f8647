/*
 * Resolves a host and port for a coroutine that must not wait past its deadline. Address literals
 * are answered at once; other names go to a detached thread, which leaves its results or error in
 * an Outcome that the coroutine awaits.
 */
#include "velarix_agent/net/resolve.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <thread>

#include "velarix_agent/async.hpp"
#include "velarix_agent/net/url.hpp"

namespace velarix::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An address literal with a plain port number needs no lookup.
std::optional<tcp::resolver::results_type> literal_endpoint(const std::string& host,
                                                            const std::string& port) {
  // Five digits at most keep std::stoul within range; 70000 passes here and is turned away by the
  // check below. Whatever is refused goes to the ordinary lookup.
  if (!is_ip_literal(host) || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::resolver::results_type::create(
      tcp::endpoint(address, static_cast<unsigned short>(number)), host, port);
}

}  // namespace

asio::awaitable<std::optional<tcp::resolver::results_type>> resolve_until(
    std::string host, std::string port, std::chrono::steady_clock::time_point deadline) {
  if (auto literal = literal_endpoint(host, port)) co_return literal;
  Outcome<tcp::resolver::results_type> found;
  // The thread may outlive the coroutine, so it captures by value and refers to nothing in the
  // caller's frame.
  std::thread([found, host = std::move(host), port = std::move(port)] {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec)
      found.set_exception(std::make_exception_ptr(boost::system::system_error(ec)));
    else
      found.set_value(std::move(results));
  }).detach();
  if (!co_await found.wait_until(deadline)) co_return std::nullopt;
  co_return found.get();
}

}  // namespace velarix::net
