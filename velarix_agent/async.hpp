#pragma once
// Event-loop helpers: the shared worker pool, running blocking work on it, a FIFO
// semaphore and a sleep. All agent logic runs on one io_context thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <memory>
#include <type_traits>

namespace velarix {

namespace asio = boost::asio;

// The process-wide pool of worker threads for blocking work.
asio::thread_pool& worker_pool();

namespace detail {
template <typename R>
struct JobResult {
  std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value{};
  std::exception_ptr error;
};
}  // namespace detail

// Runs fn() on a worker thread and resumes on the caller's executor with its result;
// exceptions travel back. The job cannot be cancelled once started, so the wait connects no
// cancellation slot: a cancelled caller still waits for the job (which may refer to its
// frame), and the pool threads never touch the caller's cancellation state.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(F fn) {
  auto result = std::make_shared<detail::JobResult<R>>();
  auto initiation = [result](auto handler, F job) {
    // The guard keeps the caller's loop from running out of work until the completion has
    // been posted and the pool thread is done with the loop's scheduler: otherwise the loop
    // could return from run() and be destroyed while the post is still signalling it.
    auto work = asio::make_work_guard(handler);
    asio::post(worker_pool(), [result, job = std::move(job), handler = std::move(handler),
                               work = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>)
          job();
        else
          result->value.emplace(job());
      } catch (...) {
        result->error = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
      work.reset();
    });
  };
  // Built outside the co_await expression: g++ 12 mishandles temporaries created inside it.
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      std::move(initiation), asio::use_awaitable, std::move(fn));
  co_await std::move(wait);
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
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
