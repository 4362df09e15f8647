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

asio::awaitable<void> AsyncSemaphore::acquire() {
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    co_return;
  }
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  w->timer.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(w);
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!w->granted) {
    // Cancelled from outside: leave the queue without a permit.
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void AsyncSemaphore::release() {
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;  // the permit passes straight to the first waiter
    w->timer.cancel();
    return;
  }
  ++permits_;
}

}  // namespace velarix
