/*
 * Starts real child processes through the runner from make_process_runner, and scripted ones
 * through ScriptedRunner, and checks exit codes, captured output, time-outs, environment and size
 * limits. Blocking cases call run directly; awaited cases hand run_async to run_on_loop, which
 * drives an io_context until its work is done and then returns the result or rethrows the error.
 * To check clean-up, children write their pids into files in a TempDir, and the test asks the
 * kernel whether those processes live, are zombies or are gone.
 */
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

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>

#include "velarix_agent/errors.hpp"
#include "tests/support/fakes.hpp"
#include "velarix_agent/platform/output_capture.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/tools/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace vx_unit_process {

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
  // With use_future an exception that leaves the coroutine is stored in the future and rethrown by
  // get, not thrown out of io.run().
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  // Runs on this thread until the context has no work left, so any other coroutine spawned on io,
  // such as a ticker, must end too before this returns.
  io.run();
  // A context that ran out of work stays stopped; without the restart a second call with the same
  // io would return from run at once and get would wait for ever.
  io.restart();
  return fut.get();
}

// Signal 0 sends nothing and only checks that the pid can be signalled. A zombie still counts as
// existing, so a killed process shows as gone only after it has been reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A temporary folder of the test's own, removed at the end of the scope.
using vx_test::TempDir;

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream f(file);
  pid_t pid = 0;
  f >> pid;
  return pid;
}

// The state letter of /proc/PID/stat ('Z' for a zombie), or 0 when the pid is gone.
char proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to count from. In "12 (sh) S 1" it is at index 6 and the state letter at 8.
  auto close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? 0 : s[close + 2];
}

}  // namespace

TEST(ProcessRunner, BlockingRunsCaptureBothStreamsAndTheStatus) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out, err;
  };
  // A child ended by a signal reports the negated signal number, so kill -9 gives -9. The expected
  // "a\0b" is built with its length, because a plain literal would stop at the NUL.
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

// The child fills stdout, then stderr, then writes to stdout again. A runner that read one stream
// to its end before the other would wait for stdout to close while the child waits on a full
// stderr pipe.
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
  // Setting env replaces the inherited environment, where env_extra adds to it: the second
  // variable expands to nothing and only 1 is left.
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
  TempDir tmp;
  const auto pid_file = tmp.path / "gc.pid";
  try {
    runner->run({"/bin/sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30"},
                opts(500ms));
    FAIL() << "no time-out";
  } catch (const TimeoutError&) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t gc = read_pid(pid_file);
  ASSERT_GT(gc, 0);
  // Polls for up to 100 x 20 ms = 2 s: the shell that started the grandchild is dead, so another
  // process has to reap it, and until then it still counts as existing.
  for (int i = 0; i < 100 && process_exists(gc); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_exists(gc));

  // A zero time-out means already expired, not unlimited.
  EXPECT_THROW(runner->run({"/bin/sh", "-c", "sleep 5"}, opts(0ms)), TimeoutError);
}

TEST(ProcessRunner, AwaitedRunsKeepTheLoopFree) {
  boost::asio::io_context io;
  auto runner = make_process_runner();
  int ticks = 0;
  // The coroutine reaches io and ticks through this closure, so the closure must outlive it; a
  // lambda called as a temporary would already be destroyed when the timer resumes it.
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
  // 0xE9 opens a three-byte UTF-8 sequence that never comes, so Linux decoding throws rather than
  // putting in a replacement character.
  runner.on({"bad"}, RunResult{0, "caf\xe9", ""});
  runner.on({"ansi"}, RunResult{1, "caf\xe9 \x80", ""});
  // Code page 1252 has no character for 0x81, while 0x80 in the case above is the euro sign.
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
  // Scripts match the whole argv: {"slow", "1"} is neither {"slow"} nor a single word, so it
  // counts as a program that cannot start.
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

TEST(ProcessRunner, AnEndedChildStaysUnreapedUntilTheTimeOutHasKilledItsGroup) {
  // The shell ends at once while its background child holds the pipes. Until the run is
  // over the shell must stay a zombie: then its pid (and group id) cannot have been handed
  // to another process when the time-out kills the group.
  auto runner = make_process_runner();
  for (bool awaited : {false, true}) {
    TempDir tmp;
    const auto pid_file = tmp.path / "child.pid";
    const auto gc_file = tmp.path / "gc.pid";
    std::atomic<bool> done{false};
    std::vector<char> states;
    // Sampled only before the time-out: once it has killed the group the shell is reaped,
    // and a sample taken between that and `done` would see it gone.
    const auto sample_until = std::chrono::steady_clock::now() + 1400ms;
    std::thread watcher([&] {
      pid_t child = 0;
      for (int i = 0; i < 300 && !done && child <= 0; ++i) {
        std::this_thread::sleep_for(10ms);
        child = read_pid(pid_file);
      }
      // The shell still has to wait for mv and run `exit`: under load that takes a while.
      // Sampling starts once it has ended.
      while (!done && child > 0 && std::chrono::steady_clock::now() < sample_until) {
        const char st = proc_state(child);
        // States before the first 'Z' are skipped as start-up. After it every sample is kept, so a
        // shell reaped too early would leave a 0 in the list and fail the test.
        if (st != 'Z' && states.empty()) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        states.push_back(st);
        std::this_thread::sleep_for(20ms);
      }
    });
    // The pid is written to a .tmp file and then renamed, so the watcher finds either no file or
    // the whole number, not the first digits of one.
    const std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "sleep 30 & echo $! > '" + gc_file.string() + "'; echo $$ > '" + pid_file.string() +
            ".tmp'; mv '" + pid_file.string() + ".tmp' '" + pid_file.string() + "'; exit 0"};
    if (!awaited) {
      EXPECT_THROW(runner->run(argv, opts(1500ms)), TimeoutError);
    } else {
      boost::asio::io_context io;
      EXPECT_THROW(run_on_loop(io, runner->run_async(argv, opts(1500ms))), TimeoutError);
    }
    done = true;
    // Must come before the ASSERT lines: they return from the test, and destroying a thread that
    // is still joinable calls std::terminate. It also makes states readable here without a lock.
    watcher.join();
    const pid_t child = read_pid(pid_file), gc = read_pid(gc_file);
    const char* round = awaited ? "awaited" : "blocking";
    ASSERT_GT(child, 0) << round;
    // Without a sample the loop below would pass having checked nothing.
    ASSERT_FALSE(states.empty()) << round;
    for (char st : states) EXPECT_EQ(st, 'Z') << round;
    EXPECT_EQ(proc_state(child), 0) << round;  // reaped at the end
    for (int i = 0; i < 100 && process_exists(gc); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_exists(gc)) << round;
  }
}

TEST(ProcessRunner, ChildrenNeverSeeTheAgentToken) {
  auto runner = make_process_runner();
  ::setenv("VX_AGENT_TOKEN", "secret-token-value", 1);
  const std::vector<std::string> env = {"/usr/bin/env"};
  RunOptions inherited = opts();
  RunOptions given = opts();
  given.env = std::map<std::string, std::string>{{"VX_AGENT_TOKEN", "secret-token-value"}, {"A", "1"}};
  RunOptions extra = opts();
  extra.env_extra["VX_AGENT_TOKEN"] = "secret-token-value";
  // The three ways a variable can reach a child: inherited, given as the whole environment, or
  // added on top.
  for (const RunOptions* o : {&inherited, &given, &extra}) {
    RunResult r = runner->run(env, *o);
    EXPECT_EQ(r.stdout_bytes.find("secret-token-value"), std::string::npos) << r.stdout_bytes;
    EXPECT_EQ(r.stdout_bytes.find("VX_AGENT_TOKEN"), std::string::npos);
  }
  EXPECT_NE(runner->run(env, given).stdout_bytes.find("A=1"), std::string::npos);
  ::unsetenv("VX_AGENT_TOKEN");
}

TEST(ProcessRunner, ArgumentsWithANulAreRefused) {
  auto runner = make_process_runner();
  // Arguments reach the new program as NUL-terminated strings, so "a\0b" would arrive as "a"; the
  // runner throws instead of running a different command.
  EXPECT_THROW(runner->run({"/bin/echo", std::string("a\0b", 3)}, opts()), std::invalid_argument);
}

TEST(ProcessRunner, OutputOverTheByteLimitIsDrainedAndFailsTheRun) {
  auto runner = make_process_runner();
  RunOptions o = opts(20s);
  o.max_output_bytes = 1 << 20;
  const auto start = std::chrono::steady_clock::now();
  // 32 MiB: a child blocked on a full pipe would run into the time-out instead.
  const std::vector<std::string> argv = {"/bin/sh", "-c", "head -c 33554432 /dev/zero; echo e >&2"};
  try {
    runner->run(argv, o);
    FAIL() << "no limit";
  } catch (const OutputLimitError& e) {
    EXPECT_STREQ(e.what(), "standard output of /bin/sh exceeded 1048576 bytes");
  }
  boost::asio::io_context io;
  EXPECT_THROW(run_on_loop(io, runner->run_async(argv, o)), OutputLimitError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  o.max_output_bytes = 4;  // at the limit is fine
  RunResult r = runner->run({"/bin/sh", "-c", "printf abcd; printf xy >&2"}, o);
  // Four bytes on stdout and two on stderr make six, above the limit of 4, so the limit counts for
  // each stream on its own.
  EXPECT_EQ(r.stdout_bytes, "abcd");
  EXPECT_EQ(r.stderr_bytes, "xy");
}

TEST(ProcessRunner, CommandTextCaptureGivesTheFullCollectionResult) {
  auto runner = make_process_runner();
  // Only a bound for a hung pipeline: a loaded machine under ThreadSanitizer needs minutes.
  RunOptions o = opts(120s);
  o.capture = CaptureMode::command_text;
  struct Case {
    std::string script;
    std::string out, err;  // the bytes the script writes
  };
  const std::string big(70000, 'a');
  // The long cases go past the 50000 characters that are kept; the third also surrounds "end" with
  // millions of spaces and newlines.
  const std::vector<Case> cases = {
      {"printf '  hi\\r\\n\\n'; printf 'x' >&2", "  hi\r\n\n", "x"},
      {"head -c 70000 /dev/zero | tr '\\0' a; printf '\\351'", big + "\xe9", ""},
      {"head -c 3000000 /dev/zero | tr '\\0' ' '; echo end; head -c 2000000 /dev/zero | tr '\\0' '\\n'",
       std::string(3000000, ' ') + "end\n" + std::string(2000000, '\n'), ""},
      {"true", "", ""},
  };
  for (const auto& c : cases) {
    RunResult r = runner->run({"/bin/sh", "-c", c.script}, o);
    ASSERT_TRUE(r.stdout_text && r.stderr_text) << c.script;
    // The expected text decodes and caps the complete bytes in one go, so the runner must give the
    // same result however the pipe happened to split them.
    EXPECT_EQ(*r.stdout_text, tools::cap_output(tools::decode_command_output(c.out))) << c.script;
    EXPECT_EQ(*r.stderr_text, tools::cap_output(tools::decode_command_output(c.err))) << c.script;
    EXPECT_TRUE(r.stdout_bytes.empty());
  }
  // Far more than any byte limit: still bounded, still whole in its count.
  o.max_output_bytes = 1024;
  // 100000000 bytes against a limit of 1024 raise no OutputLimitError in this mode: the text is
  // cut to 50000 characters and the marker gives the full count.
  RunResult r = runner->run({"/bin/sh", "-c", "head -c 100000000 /dev/zero | tr '\\0' y"}, o);
  EXPECT_EQ(*r.stdout_text, std::string(50000, 'y') + "\n... (truncated, 100000000 total chars)");
}

TEST(ScriptedRunner, AppliesTheCaptureModeLikeTheRealRunner) {
  ScriptedRunner runner;
  runner.on({"big"}, RunResult{0, std::string(100, 'b') + "  ", "\xe9"});
  RunOptions o = opts();
  o.capture = CaptureMode::command_text;
  RunResult r = runner.run({"big"}, o);
  EXPECT_EQ(r.stdout_text, std::string(100, 'b'));
  EXPECT_EQ(r.stderr_text, "\xc3\x9a");  // code page 850 reads 0xE9 as U+00DA
  // Fresh options put capture back at its default, where the byte limit raises an error: 102 bytes
  // against 50.
  o = opts();
  o.max_output_bytes = 50;
  EXPECT_THROW(runner.run({"big"}, o), OutputLimitError);
}

// Converting a NaN, an infinity or an out-of-range double to an integer is undefined in C++, so
// the value has to be brought into 0 to 86400 s first.
TEST(SecondsToTimeout, ClampsBeforeConverting) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(seconds_to_timeout(-1e308), 0ms);
  EXPECT_EQ(seconds_to_timeout(-inf), 0ms);
  EXPECT_EQ(seconds_to_timeout(nan), 0ms);
  EXPECT_EQ(seconds_to_timeout(-0.5), 0ms);
  EXPECT_EQ(seconds_to_timeout(1e308), 86400s);
  EXPECT_EQ(seconds_to_timeout(inf), 86400s);
  // 1.5 ms becomes 2 ms; cutting off the fraction would give 1 ms.
  EXPECT_EQ(seconds_to_timeout(0.0015), 2ms);
  EXPECT_EQ(seconds_to_timeout(30), 30s);
}

}  // namespace vx_unit_process
