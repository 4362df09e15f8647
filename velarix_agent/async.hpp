#pragma once
// Event-loop helpers: the shared worker pool, running blocking work on it, a FIFO
// semaphore and a sleep. All agent logic runs on one io_context thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <type_traits>

namespace velarix {

namespace asio = boost::asio;

// The process-wide pool of worker threads for blocking work.
asio::thread_pool& worker_pool();

namespace detail {
// The job's body on the pool. A plain coroutine taking the job by value: g++ 12 corrupts
// the captures of a coroutine lambda created inside a co_await expression.
template <typename R, typename F>
asio::awaitable<R> run_job(F f) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<R>) {
    f();
    co_return;
  } else {
    co_return f();
  }
}
}  // namespace detail

// Runs fn() on a worker thread and resumes on the caller's executor with its result;
// exceptions travel back. The job cannot be cancelled once started.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(F fn) {
  auto job = detail::run_job<R, F>(std::move(fn));
  co_return co_await asio::co_spawn(worker_pool().get_executor(), std::move(job),
                                    asio::use_awaitable);
}

// Sleeps on the loop; a negative or zero duration returns at once.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
inline asio::awaitable<void> sleep_seconds(double s) {
  return sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s)));
}

// Counting semaphore of the event loop. Waiters are served in arrival order; a newcomer
// never takes a permit while others wait. Loop thread only.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(int permits) : permits_(permits) {}
  asio::awaitable<void> acquire();
  void release();
  int available() const { return permits_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  int permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds a permit for a scope.
class SemaphoreGuard {
 public:
  explicit SemaphoreGuard(AsyncSemaphore& s) : sem_(&s) {}
  ~SemaphoreGuard() {
    if (sem_) sem_->release();
  }
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

 private:
  AsyncSemaphore* sem_;
};

}  // namespace velarix
