// The task group's bounded wait and what happens to an error that escapes a member.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/task_group.hpp"

namespace vx_unit_task_group {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A member that outlives any bound: it ignores cancellation, as a tool bound to a worker
// job does, and ends only when its time is up.
asio::awaitable<void> stubborn(Clock::time_point until) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (Clock::now() < until) {
    t.expires_at(until);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

TEST(TaskGroup, TheBoundedWaitReturnsAtItsBoundWhileAMemberRuns) {
  asio::io_context io;
  velarix::TaskGroup group;
  const auto start = Clock::now();
  group.spawn(io.get_executor(), stubborn(start + 3s));
  std::optional<bool> done;
  Clock::duration took{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    group.cancel();
    done = co_await group.wait(100ms);
    took = Clock::now() - start;
  }, asio::detached);
  // The wait must have answered long before the member ends (it once waited again on its
  // expired timer, spinning the loop until the last member was gone).
  io.run_for(1500ms);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(group.size(), 1u);
  io.run();  // the member ends on its own
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, TheWaitEndsWhenTheLastMemberEndsAndRightAwayWhenNoneIsLeft) {
  asio::io_context io;
  velarix::TaskGroup group;
  const auto start = Clock::now();
  group.spawn(io.get_executor(), stubborn(start + 50ms));
  group.spawn(io.get_executor(), stubborn(start + 150ms));
  std::optional<bool> first, second;
  Clock::duration took{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    first = co_await group.wait(10s);
    took = Clock::now() - start;
    second = co_await group.wait(10s);
  }, asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
}

TEST(TaskGroup, AnErrorThatEscapesAMemberIsLoggedAndACancellationIsNot) {
  vx_test::TempDir dir("vx-taskgroup");
  velarix::logging::reset_for_tests();
  velarix::logging::Options o;
  o.console = false;
  o.directory = dir.path;
  velarix::logging::setup_logging(o);
  {
    asio::io_context io;
    velarix::TaskGroup group;
    group.spawn(io.get_executor(), []() -> asio::awaitable<void> {
      throw std::runtime_error("disk\nvanished");
      co_return;
    }());
    group.spawn(io.get_executor(), []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      co_await t.async_wait(asio::use_awaitable);  // raises operation_aborted when cancelled
    }());
    io.poll();
    group.cancel();
    io.run_for(2s);
    EXPECT_EQ(group.size(), 0u);
  }
  velarix::logging::reset_for_tests();
  const std::string text = vx_test::read_file(dir.path / "agent.log");
  EXPECT_NE(text.find("Task ended with an error: disk\\nvanished"), std::string::npos) << text;
  EXPECT_EQ(text.find("Operation canceled"), std::string::npos) << text;
  EXPECT_EQ(text.find("Task ended with an error", text.find("vanished")), std::string::npos);
}

}  // namespace vx_unit_task_group
