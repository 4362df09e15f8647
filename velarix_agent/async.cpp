#include "velarix_agent/async.hpp"

#include <algorithm>
#include <thread>

namespace velarix {

asio::thread_pool& worker_pool() {
  // Never destroyed: tool jobs may still be running while the process exits.
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency() + 2));
  return *pool;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

void AsyncEvent::notify() {
  set_ = true;
  for (auto* w : waiters_) {
    w->woken = true;
    w->timer.cancel();
  }
}

asio::awaitable<bool> AsyncEvent::wait_until(Clock::time_point deadline) {
  if (set_) co_return true;
  Waiter w(co_await asio::this_coro::executor);
  w.timer.expires_at(deadline);
  waiters_.push_back(&w);
  // Leaves the list however the wait ends, even when the frame is destroyed in it.
  struct Enlisted {
    std::list<Waiter*>& list;
    std::list<Waiter*>::iterator it;
    ~Enlisted() { list.erase(it); }
  } enlisted{waiters_, std::prev(waiters_.end())};
  boost::system::error_code ec;
  co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A notify counts even when a cancellation came in the same turn of the loop.
  if (w.woken) co_return true;
  if (ec == asio::error::operation_aborted)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return false;
}

asio::awaitable<void> AsyncEvent::wait() { co_await wait_until(Clock::time_point::max()); }

asio::awaitable<void> AsyncSemaphore::acquire() {
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    co_return;
  }
  auto w = std::make_shared<Waiter>();
  waiters_.push_back(w);
  try {
    co_await w->granted.wait();
  } catch (const boost::system::system_error&) {
  }
  if (!w->granted.is_set()) {
    // Cancelled from outside: leave the queue without a permit.
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void AsyncSemaphore::release() {
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted.notify();  // the permit passes straight to the first waiter
    return;
  }
  ++permits_;
}

}  // namespace velarix
