#pragma once
// A group of tasks on the event loop with one owner: each task gets its own cancellation
// signal; the owner cancels them all and waits (with a bound) before it goes away. Loop
// thread only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <list>
#include <memory>

#include "velarix_agent/async.hpp"

namespace velarix {

class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels what is still running; the tasks' bookkeeping stays alive until they end.
  ~TaskGroup() { cancel(); }

  // Starts `task` on `ex` as a member of the group. An exception that leaves it is logged
  // ("Task ended with an error: ...") and goes no further.
  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

  // Terminal cancellation to every running member. Members started later are not affected.
  void cancel();

  // Waits until every member has ended or `bound` has passed; true when none is left.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration bound);

  std::size_t size() const { return state_->members.size(); }

 private:
  struct Member {
    boost::asio::cancellation_signal signal;
  };
  struct State {
    std::list<Member> members;
    AsyncEvent emptied;  // the last member has ended
  };
  std::shared_ptr<State> state_;
};

}  // namespace velarix
