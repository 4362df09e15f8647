#pragma once
// Event-loop helpers: the shared worker pool, running blocking work on it, the one way to
// wait for something with a deadline (AsyncEvent, and Outcome for a result that work running
// elsewhere delivers), a FIFO semaphore and a sleep. All agent logic runs on one io_context
// thread.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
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
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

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
      {
        // The job and this thread's share of the result go before the completion is posted:
        // the waiting side is then their last owner, so the result (an exception the caller
        // is still reading, say) is never released on this thread while the caller uses it.
        auto mine = std::move(result);
        F fn = std::move(job);
        try {
          if constexpr (std::is_void_v<R>)
            fn();
          else
            mine->value.emplace(fn());
        } catch (...) {
          mine->error = std::current_exception();
        }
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

// The time point `d` from now, saturating at the clock's end (a wait of any length fits).
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  const auto now = std::chrono::steady_clock::now();
  if (d > std::chrono::steady_clock::time_point::max() - now)
    return std::chrono::steady_clock::time_point::max();
  return now + d;
}

// A signal that coroutines on the loop wait for, with a deadline. notify() sets the event
// and wakes every waiter; reset() clears it, so that one event can stand for a condition
// that comes and goes (the waiter checks its condition again after each wake-up: reset,
// check, wait). A wait ends with true once the event is set (or was set while it waited),
// with false when its deadline passes first, and with operation_aborted when the waiting
// coroutine is cancelled. The event outlives its waiters. Loop thread only.
class AsyncEvent {
 public:
  using Clock = std::chrono::steady_clock;

  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void notify();
  void reset() { set_ = false; }
  bool is_set() const { return set_; }

  asio::awaitable<bool> wait_until(Clock::time_point deadline);
  // Without a deadline: returns once the event is set.
  asio::awaitable<void> wait();

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;  // its deadline; cancelled by notify()
    bool woken = false;
  };
  std::list<Waiter*> waiters_;
  bool set_ = false;
};

namespace detail {
template <typename T>
struct OutcomeState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex m;
  bool ready = false;
  std::optional<Value> value;
  std::exception_ptr error;
  int waiting = 0;  // waits under way, all on `loop`
  asio::any_io_executor loop;
  AsyncEvent delivered;  // loop side only
};
}  // namespace detail

// The outcome of work that runs apart from the coroutine that waits for it: a task of its
// own, a job on the worker pool, a lookup on a thread of its own. The work delivers a value
// or an error; the waiter waits until a deadline and may give up (deadline, cancellation)
// while the work goes on. Copies share one state and the work keeps a copy, so nothing the
// work touches goes away under it, and a late outcome is simply kept until the last copy
// goes: it never reaches a waiter, or a loop, that has left. Delivered from any thread (the
// first delivery counts); waited for on one loop.
template <typename T = void>
class Outcome {
 public:
  using Clock = std::chrono::steady_clock;
  using State = detail::OutcomeState<T>;

  Outcome() : st_(std::make_shared<State>()) {}

  template <typename... A>
  void set_value(A&&... a) const {
    deliver([&](State& s) { s.value.emplace(std::forward<A>(a)...); });
  }
  void set_exception(std::exception_ptr e) const {
    deliver([&](State& s) { s.error = std::move(e); });
  }
  // A completion handler for co_spawn: delivers what the coroutine returns or throws.
  auto completion() const {
    if constexpr (std::is_void_v<T>) {
      return [o = *this](std::exception_ptr e) {
        if (e)
          o.set_exception(std::move(e));
        else
          o.set_value();
      };
    } else {
      return [o = *this](std::exception_ptr e, T v) {
        if (e)
          o.set_exception(std::move(e));
        else
          o.set_value(std::move(v));
      };
    }
  }

  bool ready() const {
    std::lock_guard lock(st_->m);
    return st_->ready;
  }

  // True once the outcome is in, false when the deadline passed first; operation_aborted
  // when the waiting coroutine is cancelled.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) const {
    auto st = st_;
    auto loop = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(st->m);
      if (st->ready) co_return true;
      st->loop = std::move(loop);
      ++st->waiting;
    }
    struct Leave {
      State& s;
      ~Leave() {
        std::lock_guard lock(s.m);
        if (--s.waiting == 0) s.loop = {};  // no hold on a loop that may go
      }
    } leave{*st};
    co_await st->delivered.wait_until(deadline);
    std::lock_guard lock(st->m);
    co_return st->ready;
  }
  asio::awaitable<void> wait() const { co_await wait_until(Clock::time_point::max()); }

  // Once ready(): the value (moved out: take it once), or the delivered error rethrown.
  T get() const {
    std::lock_guard lock(st_->m);
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*st_->value);
  }

 private:
  template <typename Fill>
  void deliver(Fill fill) const {
    std::lock_guard lock(st_->m);
    if (st_->ready) return;
    fill(*st_);
    st_->ready = true;
    // Only a loop with a waiter is told, while the lock keeps that waiter (and so its loop)
    // from leaving: run inline when this is the loop's own thread, posted otherwise.
    if (st_->waiting > 0) asio::dispatch(st_->loop, [st = st_] { st->delivered.notify(); });
  }

  std::shared_ptr<State> st_;
};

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
    AsyncEvent granted;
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
