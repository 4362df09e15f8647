#include "devserver/event_stream.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "velarix_agent/async.hpp"

namespace velarix::devserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct EventStreams::Client {
  explicit Client(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}

  void drop() {
    if (done) return;
    done = true;
    queue.clear();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);  // ends the pending read and write
    wake.notify();
    deadline.cancel();
  }

  tcp::socket socket;
  velarix::AsyncEvent wake;     // the writer's wait for events (or the keep-alive)
  asio::steady_timer deadline;  // bounds one write
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  bool done = false;
};

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> write_loop(std::shared_ptr<EventStreams::Client> c,
                                 EventStreamLimits limits) {
  while (!c->done) {
    if (c->queue.empty()) {
      c->wake.reset();
      bool woken = false;
      try {
        woken = co_await c->wake.wait_until(velarix::deadline_after(limits.keepalive));
      } catch (const boost::system::system_error&) {
      }
      // A publish wakes the writer; a stop cancels the task itself.
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        c->drop();
        co_return;
      }
      if (!woken && !c->done && c->queue.empty()) c->queue.push_back(": keep-alive\n\n");
      continue;
    }
    std::string text = std::move(c->queue.front());
    c->queue.pop_front();
    c->queued_bytes -= std::min(c->queued_bytes, text.size());
    c->deadline.expires_after(limits.write_deadline);
    c->deadline.async_wait([weak = std::weak_ptr(c)](const error_code& ec) {
      if (ec) return;
      if (auto client = weak.lock()) client->drop();
    });
    auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(text), tuple_awaitable);
    c->deadline.cancel();
    if (ec) c->drop();
  }
}

// The client sends nothing after its request; reading notices at once when it goes.
asio::awaitable<void> read_loop(std::shared_ptr<EventStreams::Client> c) {
  std::array<char, 512> sink;
  while (!c->done) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (ec) c->drop();
  }
}

}  // namespace

void EventStreams::purge() {
  clients_.remove_if([](const std::weak_ptr<Client>& w) {
    auto c = w.lock();
    return !c || c->done;
  });
}

bool EventStreams::full() {
  purge();
  return clients_.size() >= limits_.max_clients;
}

void EventStreams::add(tcp::socket socket, std::string first) {
  auto c = std::make_shared<Client>(std::move(socket));
  c->queued_bytes = first.size();
  c->queue.push_back(std::move(first));
  clients_.push_back(c);
  auto ex = c->socket.get_executor();
  tasks_.spawn(ex, write_loop(c, limits_));
  tasks_.spawn(ex, read_loop(c));
}

void EventStreams::publish(const std::string& event) {
  purge();
  for (auto& w : clients_) {
    auto c = w.lock();
    if (c->queued_bytes + event.size() > limits_.max_queued_bytes) {
      c->drop();  // too far behind: its browser reconnects and gets the full list again
      continue;
    }
    c->queue.push_back(event);
    c->queued_bytes += event.size();
    c->wake.notify();
  }
}

}  // namespace velarix::devserver
