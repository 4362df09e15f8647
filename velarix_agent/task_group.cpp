#include "velarix_agent/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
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
                   if (st->members.empty()) st->emptied.notify();
                 }));
}

void TaskGroup::cancel() {
  for (auto& m : state_->members) m.signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<bool> TaskGroup::wait(std::chrono::steady_clock::duration bound) {
  auto st = state_;
  if (st->members.empty()) co_return true;
  // It ends when the bound passes, when the last member ends or when this wait itself is
  // cancelled; the answer is whether members are left.
  st->emptied.reset();
  try {
    co_await st->emptied.wait_until(deadline_after(bound));
  } catch (const boost::system::system_error&) {
  }
  co_return st->members.empty();
}

}  // namespace velarix
