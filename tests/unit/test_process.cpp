#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "velarix_agent/errors.hpp"
#include "velarix_agent/platform/fakes.hpp"
#include "velarix_agent/platform/process.hpp"

using namespace velarix;
using namespace std::chrono_literals;

namespace {

RunOptions opts(std::chrono::milliseconds timeout = 10s) {
  RunOptions o;
  o.timeout = timeout;
  return o;
}

template <typename T>
T run_on_loop(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(ProcessRunner, BlockingRunsCaptureBothStreamsAndTheStatus) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"sh", "-c", "printf 'a\\0b'"}, 0, std::string("a\0b", 3), ""},  // found through PATH
      {{"/bin/sh", "-c", "kill -9 $$"}, -9, "", ""},
      {{"/bin/sh", "-c", "read x; echo \"[$x]\""}, 0, "[]\n", ""},  // stdin is empty
  };
  auto runner = make_process_runner();
  for (const auto& c : cases) {
    RunResult r = runner->run(c.argv, opts());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r.stdout_bytes, c.out) << c.argv.back();
    EXPECT_EQ(r.stderr_bytes, c.err) << c.argv.back();
  }
}

TEST(ProcessRunner, LargeOutputOnBothPipesDoesNotDeadlock) {
  auto runner = make_process_runner();
  RunResult r = runner->run(
      {"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end"},
      opts());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_bytes.size(), 3000004u);
  EXPECT_EQ(r.stderr_bytes.size(), 2000000u);
}

TEST(ProcessRunner, EnvironmentAndWorkingFolder) {
  auto runner = make_process_runner();
  ::setenv("VX_RUNNER_INHERITED", "yes", 1);
  RunOptions o = opts();
  o.env_extra["VX_EXTRA"] = "utf-8";
  o.cwd = "/tmp";
  RunResult r = runner->run({"/bin/sh", "-c", "echo $VX_RUNNER_INHERITED $VX_EXTRA; pwd"}, o);
  EXPECT_EQ(r.stdout_bytes, "yes utf-8\n/tmp\n");

  RunOptions replaced = opts();
  replaced.env = std::map<std::string, std::string>{{"ONLY", "1"}};
  r = runner->run({"/bin/sh", "-c", "echo ${ONLY}${VX_RUNNER_INHERITED}"}, replaced);
  EXPECT_EQ(r.stdout_bytes, "1\n");
  ::unsetenv("VX_RUNNER_INHERITED");
}

TEST(ProcessRunner, MissingProgramFailsToStart) {
  auto runner = make_process_runner();
  EXPECT_THROW(runner->run({"vx-no-such-program-here"}, opts()), std::system_error);
  EXPECT_THROW(runner->run({"/nonexistent/bin/tool"}, opts()), std::system_error);
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroupEvenWhenGrandchildrenHoldThePipes) {
  auto runner = make_process_runner();
  const auto start = std::chrono::steady_clock::now();
  // The grandchild would keep the pipes open for 30 s if only the shell were killed.
  try {
    runner->run({"/bin/sh", "-c", "sleep 30 & echo $! > /tmp/vx_runner_gc.pid; sleep 30"},
                opts(500ms));
    FAIL() << "no time-out";
  } catch (const TimeoutError&) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::ifstream f("/tmp/vx_runner_gc.pid");
  pid_t gc = 0;
  f >> gc;
  ASSERT_GT(gc, 0);
  for (int i = 0; i < 100 && process_exists(gc); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_exists(gc));
  std::remove("/tmp/vx_runner_gc.pid");

  EXPECT_THROW(runner->run({"/bin/sh", "-c", "sleep 5"}, opts(0ms)), TimeoutError);
}

TEST(ProcessRunner, AwaitedRunsKeepTheLoopFree) {
  boost::asio::io_context io;
  auto runner = make_process_runner();
  int ticks = 0;
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(io);
    for (int i = 0; i < 5; ++i) {
      t.expires_after(50ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      ++ticks;
    }
  };
  boost::asio::co_spawn(io, ticker(), boost::asio::detached);
  RunResult r = run_on_loop(
      io, runner->run_async({"/bin/sh", "-c", "sleep 0.5; echo done; echo e >&2; exit 2"}, opts()));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.stdout_bytes, "done\n");
  EXPECT_EQ(r.stderr_bytes, "e\n");
  EXPECT_EQ(ticks, 5);  // the loop kept running while the child slept

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_on_loop(io, runner->run_async({"/bin/sh", "-c", "sleep 30 & sleep 30"}, opts(300ms))),
               TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  r = run_on_loop(io, runner->run_async({"sh", "-c", "head -c 1500000 /dev/zero"}, opts()));
  EXPECT_EQ(r.stdout_bytes.size(), 1500000u);
}

TEST(RunText, DecodesStrictlyInTheSystemEncodingAndNormalisesLineEnds) {
  ScriptedRunner runner;
  runner.on({"a"}, RunResult{0, "one\r\ntwo\rthree\n", "x\r\n"});
  runner.on({"bad"}, RunResult{0, "caf\xe9", ""});
  runner.on({"ansi"}, RunResult{1, "caf\xe9 \x80", ""});
  runner.on({"ansi-undefined"}, RunResult{0, "\x81", ""});

  TextRunResult t = run_text(runner, "Linux", {"a"}, opts());
  EXPECT_EQ(t.stdout_text, "one\ntwo\nthree\n");
  EXPECT_EQ(t.stderr_text, "x\n");
  EXPECT_THROW(run_text(runner, "Linux", {"bad"}, opts()), ValueError);
  t = run_text(runner, "Windows", {"ansi"}, opts());
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_EQ(t.stdout_text, "caf\xc3\xa9 \xe2\x82\xac");
  EXPECT_THROW(run_text(runner, "Windows", {"ansi-undefined"}, opts()), ValueError);
}

TEST(ScriptedRunner, RecordsEveryCallAndFailsUnscriptedPrograms) {
  ScriptedRunner runner;
  runner.on({"tool", "--x"}, RunResult{0, "first", ""});
  runner.on_match([](const auto& argv) { return argv.size() == 1; },
                  [](const auto& argv, const RunOptions&) { return RunResult{0, argv[0], ""}; });
  runner.fail({"slow"}, std::make_exception_ptr(TimeoutError("timed out")));
  EXPECT_EQ(runner.run({"tool", "--x"}, opts()).stdout_bytes, "first");
  EXPECT_EQ(runner.run({"echo"}, opts()).stdout_bytes, "echo");
  EXPECT_THROW(runner.run({"slow", "1"}, opts()), std::system_error);
  EXPECT_THROW(runner.run({"slow"}, opts()), TimeoutError);
  boost::asio::io_context io;
  RunOptions o = opts(15s);
  o.creation_flags = CREATE_NO_WINDOW_FLAG;
  EXPECT_EQ(run_on_loop(io, runner.run_async({"tool", "--x"}, o)).stdout_bytes, "first");
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"slow", "1"}));
  EXPECT_TRUE(calls[4].awaited);
  EXPECT_EQ(calls[4].options.timeout, 15s);
  EXPECT_EQ(calls[4].options.creation_flags, CREATE_NO_WINDOW_FLAG);
}
