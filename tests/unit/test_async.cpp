// The one way the agent waits: an event with a deadline, and the outcome of work that runs
// apart from its waiter (another task, another thread) and may outlive it.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "velarix_agent/async.hpp"

namespace vx_unit_async {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velarix::AsyncEvent;
using velarix::Outcome;

// What one wait ended with: its answer, or that it raised operation_aborted.
struct Ended {
  std::optional<bool> answer;
  bool aborted = false;
};

template <typename Wait>
void watch(asio::io_context& io, Ended& out, Wait wait,
           asio::cancellation_slot slot = asio::cancellation_slot()) {
  asio::co_spawn(
      io,
      [&out, wait]() -> asio::awaitable<void> {
        try {
          out.answer = co_await wait();
        } catch (const boost::system::system_error& e) {
          out.aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(slot, asio::detached));
}

TEST(AsyncEvent, NotifyWakesEveryWaiterAndResetArmsItAgain) {
  asio::io_context io;
  AsyncEvent ev;
  Ended a, b;
  auto forever = [&ev] { return ev.wait_until(Clock::time_point::max()); };
  watch(io, a, forever);
  watch(io, b, forever);
  io.poll();
  EXPECT_FALSE(a.answer || b.answer);  // nothing yet
  ev.notify();
  io.run_for(2s);
  EXPECT_EQ(a.answer, true);
  EXPECT_EQ(b.answer, true);

  // Set: a wait returns at once. Reset: the next wait needs the next notify.
  Ended at_once, after_reset;
  watch(io, at_once, forever);
  io.restart();
  io.poll();
  EXPECT_EQ(at_once.answer, true);
  ev.reset();
  watch(io, after_reset, forever);
  io.restart();
  io.poll();
  EXPECT_FALSE(after_reset.answer);
  ev.notify();
  io.restart();
  io.run_for(2s);
  EXPECT_EQ(after_reset.answer, true);
}

TEST(AsyncEvent, TheDeadlineAnswersFalseAndACancellationRaises) {
  asio::io_context io;
  AsyncEvent ev;
  Ended timed, cancelled, both;
  const auto start = Clock::now();
  watch(io, timed, [&ev, start] { return ev.wait_until(start + 100ms); });
  asio::cancellation_signal stop, stop_too;
  auto forever = [&ev] { return ev.wait_until(Clock::time_point::max()); };
  watch(io, cancelled, forever, stop.slot());
  watch(io, both, forever, stop_too.slot());
  while (!timed.answer && Clock::now() - start < 5s) io.run_one_for(100ms);
  EXPECT_EQ(timed.answer, false);
  EXPECT_GE(Clock::now() - start, 100ms);
  stop.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(cancelled.aborted);
  EXPECT_FALSE(cancelled.answer);
  // A notify in the same turn as a cancellation counts: the waiter was woken. The cancelled
  // waiter has left the event, so this notify reaches only the one still there.
  stop_too.emit(asio::cancellation_type::terminal);
  ev.notify();
  io.restart();
  io.poll();
  EXPECT_EQ(both.answer, true);
  EXPECT_FALSE(both.aborted);
}

TEST(Outcome, AValueOrAnErrorFromAnotherThreadEndsTheWait) {
  asio::io_context io;
  Outcome<std::string> value;
  Outcome<> failure;
  std::thread worker([value, failure] {
    std::this_thread::sleep_for(50ms);
    value.set_value("found");
    value.set_value("second");  // the first delivery counts
    failure.set_exception(std::make_exception_ptr(std::runtime_error("lookup failed")));
  });
  std::optional<std::string> got;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (co_await value.wait_until(Clock::now() + 10s)) got = value.get();
        if (co_await failure.wait_until(Clock::now() + 10s)) {
          try {
            failure.get();
          } catch (const std::runtime_error& e) {
            error = e.what();
          }
        }
      },
      asio::detached);
  io.run_for(10s);
  worker.join();
  EXPECT_EQ(got, "found");
  EXPECT_EQ(error, "lookup failed");
}

TEST(Outcome, WorkThatOutlivesItsWaiterAndItsLoopDeliversIntoNothing) {
  // The waiter gives up at its deadline and its loop goes; the work ends afterwards. Its
  // delivery must not touch the loop (a post to a destroyed io_context is a use after free).
  Outcome<std::string> late;
  std::promise<void> go;
  std::thread worker([late, ready = go.get_future()]() mutable {
    ready.wait();
    late.set_value("too late");
  });
  Ended waited, cancelled;
  {
    asio::io_context io;
    watch(io, waited, [late] { return late.wait_until(Clock::now() + 50ms); });
    asio::cancellation_signal stop;
    watch(
        io, cancelled, [late] { return late.wait_until(Clock::time_point::max()); }, stop.slot());
    io.run_for(1s);
    stop.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
  }
  go.set_value();
  worker.join();
  EXPECT_EQ(waited.answer, false);
  EXPECT_TRUE(cancelled.aborted);
  ASSERT_TRUE(late.ready());
  EXPECT_EQ(late.get(), "too late");
}

TEST(Outcome, CompletionDeliversWhatASpawnedCoroutineReturnsOrThrows) {
  asio::io_context io;
  Outcome<int> number;
  Outcome<> broken;
  asio::co_spawn(
      io, []() -> asio::awaitable<int> { co_return 7; }(), number.completion());
  asio::co_spawn(
      io,
      []() -> asio::awaitable<void> {
        throw std::logic_error("bad");
        co_return;
      }(),
      broken.completion());
  io.run_for(2s);
  ASSERT_TRUE(number.ready() && broken.ready());
  EXPECT_EQ(number.get(), 7);
  EXPECT_THROW(broken.get(), std::logic_error);
}

}  // namespace vx_unit_async
