#include "velarix_agent/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"

namespace velarix {

namespace asio = boost::asio;

namespace {

// Cancellation aborts the operations a member waits for, but is never raised again at the
// member's later awaits: asio would otherwise raise it in its own frame at the very end
// of a member that finished without suspending, outside any handler.
asio::awaitable<void> guarded(asio::awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

// A task's owner cannot see what escaped it: the log is told, so a fault is never silent.
void log_escaped(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == asio::error::operation_aborted) return;  // cancelled, as asked
    log::error("Task ended with an error: {}", log_safe(x.what()));
  } catch (const std::exception& x) {
    log::error("Task ended with an error: {}", log_safe(x.what()));
  } catch (...) {
    log::error("Task ended with an error: unknown exception");
  }
}

}  // namespace

void TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto st = state_;
  st->members.emplace_back();
  auto it = std::prev(st->members.end());
  asio::co_spawn(ex, guarded(std::move(task)),
                 asio::bind_cancellation_slot(it->signal.slot(), [st, it](std::exception_ptr e) {
                   it->signal.slot().clear();  // the task has ended: nothing left to cancel
                   if (e) log_escaped(e);
                   st->members.erase(it);
                   if (st->members.empty())
                     for (auto* t : st->waiters) t->cancel();
                 }));
}

void TaskGroup::cancel() {
  for (auto& m : state_->members) m.signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<bool> TaskGroup::wait(std::chrono::steady_clock::duration bound) {
  auto st = state_;
  if (st->members.empty()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(bound);
  st->waiters.push_back(&timer);
  auto self = std::prev(st->waiters.end());
  // One wait: it ends when the bound passes, when the last member ends (that cancels the
  // timer) or when this wait itself is cancelled. Waiting again on an expired timer would
  // complete at once, over and over.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  st->waiters.erase(self);
  co_return st->members.empty();
}

}  // namespace velarix
