/*
 * Checks how a command request becomes an argument vector, run options, a log line and a JSON
 * answer. Most tests put a scripted runner in place of the real one, so that the recorded call can
 * be compared with the request and the answer with a chosen result or exception. Bad input goes
 * through the wrapped tool, which must answer with an error before the runner is reached. One test
 * uses a real shell, for what a script cannot show: actual output bytes, and a time-out while a
 * background process is still alive.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/run_command.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_run_command {

using namespace velarix;
using namespace velarix::tools;
using namespace std::chrono_literals;

namespace {

using Argv = std::vector<std::string>;

json run(const Host& host, const json& params) {
  return vx_test::run_tool(RUN_COMMAND_TOOL, host, params);
}

// Runs the command for real on the machine that runs the tests.
json run(const json& params) { return run(vx_test::real_host(), params); }

// Runs `params` on a fake `os` whose runner answers every argv with `result`; returns the
// tool's answer and the one recorded call.
std::pair<json, ScriptedRunner::Call> run_scripted(const std::string& os, const json& params,
                                                   RunResult result = {}) {
  Host h = fake_host(os);
  // The result is captured by value, so the handler keeps its own copy for as long as the runner
  // holds it.
  fakes_of(h).runner.on_match([](const Argv&) { return true; },
                                [result](const Argv&, const RunOptions&) { return result; });
  json r = run(h, params);
  auto calls = fakes_of(h).runner.calls();
  EXPECT_EQ(calls.size(), 1u);
  // The count above is only an EXPECT, so the code gets here even without a call; an empty one is
  // then returned instead of reading past the end.
  return {r, calls.empty() ? ScriptedRunner::Call{} : calls[0]};
}

const std::string PS_PREFIX =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $OutputEncoding = "
    "[System.Text.Encoding]::UTF8; ";

}  // namespace

// Without a shell, Windows takes powershell, Darwin zsh and Linux bash. A name the system has no
// entry for falls back to cmd.exe or /bin/bash, yet the answer still gives the requested name in
// lower case.
TEST(RunCommand, ShellsAndArgumentVectorsPerSystem) {
  struct Case {
    std::string os;
    json params;
    Argv argv;
    std::string shell;
  };
  const std::vector<Case> cases = {
      {"Windows", {{"command", " Get-Date "}},
       {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
        PS_PREFIX + "Get-Date"},
       "powershell"},
      {"Windows", {{"command", "dir"}, {"shell", "PowerShell"}},
       {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
        PS_PREFIX + "dir"},
       "powershell"},
      {"Windows", {{"command", "dir"}, {"shell", "cmd"}}, {"cmd.exe", "/c", "chcp 65001 >nul && dir"}, "cmd"},
      {"Windows", {{"command", "ls"}, {"shell", "bash"}}, {"cmd.exe", "/c", "chcp 65001 >nul && ls"}, "bash"},
      {"Windows", {{"command", "ls"}, {"shell", "fish"}}, {"cmd.exe", "/c", "chcp 65001 >nul && ls"}, "fish"},
      {"Darwin", {{"command", "ls"}}, {"/bin/zsh", "-c", "ls"}, "zsh"},
      {"Darwin", {{"command", "ls"}, {"shell", "cmd"}}, {"/bin/bash", "-c", "ls"}, "cmd"},
      {"Darwin", {{"command", "ls"}, {"shell", "BASH"}}, {"/bin/bash", "-c", "ls"}, "bash"},
      {"Linux", {{"command", "ls -l\n"}}, {"/bin/bash", "-c", "ls -l"}, "bash"},
      {"Linux", {{"command", "ls"}, {"shell", "zsh"}}, {"/bin/zsh", "-c", "ls"}, "zsh"},
      {"Linux", {{"command", "ls"}, {"shell", "powershell"}}, {"/bin/bash", "-c", "ls"}, "powershell"},
  };
  for (const auto& c : cases) {
    auto [r, call] = run_scripted(c.os, c.params);
    EXPECT_EQ(call.argv, c.argv) << c.params.dump();
    EXPECT_EQ(r["shell"], c.shell);
    // The last argument may carry a prefix, so only its tail is compared: for "chcp 65001 >nul &&
    // dir" and the command "dir", the last 3 characters.
    EXPECT_EQ(r["command"], c.argv.back().substr(c.argv.back().size() - r["command"].get<std::string>().size()));
    EXPECT_FALSE(call.awaited);  // a blocking run on a worker thread
    const bool windows = c.os == "Windows";
    EXPECT_EQ(call.options.creation_flags, windows ? 0x08000000u : 0u);
    using Env = std::map<std::string, std::string>;
    const Env extra = windows ? Env{{"PYTHONIOENCODING", "utf-8"}} : Env{};
    EXPECT_EQ(call.options.env_extra, extra);
    EXPECT_FALSE(call.options.env.has_value());  // the agent's own environment
  }
}

TEST(RunCommand, TimeOutsAndTheLogLine) {
  struct Case {
    json timeout;  // null: absent
    std::chrono::milliseconds effective;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {nullptr, 30s, "timeout=30s"}, {500, 120s, "timeout=120s"}, {10, 10s, "timeout=10s"},
      {2.5, 2500ms, "timeout=2s"},   {0, 0ms, "timeout=0s"},     {-3, 0ms, "timeout=-3s"},
      // Clamped before any conversion; the texts keep the value as given.
      {-1e308, 0ms, "timeout=-100000000000000001097906362944045541740492309677311846336810682903157585404911491537163328978494688899061249669721172515611590283743140088328307009198146046031271664502933027185697489699588559043338384466165001178426897626212945177628091195786707458122783970171784415105291802893207873272974885715430223118336s"},
  };
  for (const auto& c : cases) {
    json params = {{"command", std::string(100, 'x')}};
    // Null in the table means that the key is left out. Sending a null is an error, which BadInput
    // covers.
    if (!c.timeout.is_null()) params["timeout"] = c.timeout;
    vx_test::LogCapture logs;
    auto [r, call] = run_scripted("Linux", params);
    // For zero and negative time-outs any value up to zero will do, as either leaves the command
    // no time.
    if (c.effective > 0ms) EXPECT_EQ(call.options.timeout, c.effective) << c.timeout;
    else EXPECT_LE(call.options.timeout.count(), 0) << c.timeout;
    // The command has 100 characters, of which the log line keeps the first 80.
    EXPECT_NE(logs.text().find("[INFO] velarix-agent: Running command: " + std::string(80, 'x') +
                               " (shell=bash, " + c.logged + ")"),
              std::string::npos)
        << logs.text();
  }
}

// Text that is not valid UTF-8 is read as code page 850, line ends at the close are dropped, and
// each stream is capped at 50000 characters.
TEST(RunCommand, OutputDecodingTrimmingAndCap) {
  const std::string big(60000, 'a');
  const std::string exact(50000, 'b');
  std::string big_accented;
  // 50001 characters of 2 bytes each make 100002 bytes. The expected text keeps 100000 bytes, so
  // the cap counts characters, and one too many is enough to truncate.
  for (int i = 0; i < 50001; ++i) big_accented += "\xc3\xa9";
  struct Case {
    RunResult result;
    std::string out, err;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{3, "hello\n\n", "warn\r\n"}, "hello", "warn", 3},
      {{0, "caf\xc3\xa9\n", ""}, "caf\xc3\xa9", "", 0},
      {{0, "Gr\x81\xe1" "e\r\n", "\x84"}, "Gr\xc3\xbc\xc3\x9f" "e", "\xc3\xa4", 0},  // code page 850
      {{0, big, ""}, std::string(50000, 'a') + "\n... (truncated, 60000 total chars)", "", 0},
      {{0, exact, ""}, exact, "", 0},
      {{0, big_accented, ""}, big_accented.substr(0, 100000) + "\n... (truncated, 50001 total chars)", "", 0},
      {{-9, "", ""}, "", "", -9},
  };
  for (const auto& c : cases) {
    auto [r, call] = run_scripted("Linux", {{"command", "x"}}, c.result);
    EXPECT_EQ(r["stdout"], c.out);
    EXPECT_EQ(r["stderr"], c.err);
    EXPECT_EQ(r["exit_code"], c.exit_code);
    // A command that ran and failed is no tool error: exit codes 3 and -9 are reported like 0.
    EXPECT_FALSE(r.contains("error"));
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // Compared in order, since the answer's keys keep the order in which they were added.
    EXPECT_EQ(keys, (std::vector<std::string>{"stdout", "stderr", "exit_code", "duration_ms", "command", "shell"}));
  }
}

// A time-out and a shell that cannot be started both end in an answer with "error" and no output
// keys. Only the failed start is logged as an error.
TEST(RunCommand, TimeOutAndStartFailures) {
  struct Case {
    json params;
    // Holds exceptions of different types in one table; rethrowing gives the tool the original
    // type, by which it tells a time-out from a failed start.
    std::exception_ptr failure;
    std::string result;
    bool logged;
  };
  const std::vector<Case> cases = {
      {{{"command", "sleep 99"}}, std::make_exception_ptr(TimeoutError("t")),
       R"({"error": "Command timed out after 30s", "duration_ms": 30000, "command": "sleep 99", "shell": "bash"})",
       false},
      {{{"command", "sleep 99"}, {"timeout", -1e308}}, std::make_exception_ptr(TimeoutError("t")),
       R"({"error": "Command timed out after -1e+308s", "duration_ms": 30000, "command": "sleep 99", "shell": "bash"})",
       false},
      {{{"command", "sleep 99"}, {"timeout", 10.5}}, std::make_exception_ptr(TimeoutError("t")),
       R"({"error": "Command timed out after 10.5s", "duration_ms": 30000, "command": "sleep 99", "shell": "bash"})",
       false},
      {{{"command", "x"}, {"shell", "zsh"}},
       std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "/bin/zsh")),
       R"({"error": "/bin/zsh: No such file or directory", "duration_ms": 30000, "command": "x", "shell": "zsh"})",
       true},
  };
  for (const auto& c : cases) {
    Host h = fake_host("Linux");
    auto fk = fakes_of(h);
    FakeClock* clock = &fk.clock;
    auto failure = c.failure;
    fk.runner.on_match([](const Argv&) { return true; },
                       [clock, failure](const Argv&, const RunOptions&) -> RunResult {
                         // Moved before the throw, so that the answer has a duration to measure.
                         // It is 30000 ms even for the time-out of 10.5 s, so it comes from the
                         // clock and not from the parameter.
                         clock->wall += 30s;  // the run took 30 s
                         std::rethrow_exception(failure);
                       });
    vx_test::LogCapture logs;
    // Compared as text, because the key order and the spelling of numbers such as -1e+308 matter
    // too.
    EXPECT_EQ(json_text(run(h, c.params)), c.result);
    EXPECT_EQ(logs.text().find("[ERROR] velarix-agent: Command execution failed: ") != std::string::npos,
              c.logged);
  }
}

TEST(RunCommand, BadInput) {
  struct Case {
    json params;
    std::string error;
  };
  // A blank command is reported before other parameters are read, so the time-out "10" beside it
  // goes unmentioned. The texts with a NUL are built with a length, as a plain literal would end
  // at the first NUL.
  const std::vector<Case> cases = {
      {json::object(), "No command provided"},
      {{{"command", " \t\n "}}, "No command provided"},
      {{{"command", ""}, {"timeout", "10"}}, "No command provided"},  // nothing else is read
      {{{"command", 42}}, "Tool execution failed: parameter 'command' must be a string, not integer"},
      {{{"command", nullptr}}, "Tool execution failed: parameter 'command' must be a string, not null"},
      {{{"command", "ls"}, {"timeout", "10"}}, "Tool execution failed: parameter 'timeout' must be a number, not string"},
      {{{"command", "ls"}, {"timeout", nullptr}}, "Tool execution failed: parameter 'timeout' must be a number, not null"},
      {{{"command", "ls"}, {"shell", 7}}, "Tool execution failed: parameter 'shell' must be a string, not integer"},
      // The shell would see only "echo hi" and report success for the whole line.
      {{{"command", std::string("echo hi\0; rm -rf x", 19)}}, "Command contains a NUL character"},
      {{{"command", std::string("\0", 1)}}, "Command contains a NUL character"},
  };
  for (const auto& c : cases) {
    Host h = fake_host("Linux");
    vx_test::LogCapture logs;
    EXPECT_EQ(vx_test::run_wrapped(h, "run_command", c.params), json({{"error", c.error}})) << c.params.dump();
    // No refused command may reach the runner, whatever the reason for the refusal.
    EXPECT_TRUE(fakes_of(h).runner.calls().empty());
    // The tool's own refusals must leave the log empty, which also shows that "Running command" is
    // written only after these checks.
    if (c.error.find("Tool execution failed") == std::string::npos) {
      EXPECT_EQ(logs.text(), "");
    }
  }
}

TEST(RunCommand, RealShell) {
  // The shell's printf turns the octal \351 into the single byte 0xE9.
  json r = run({{"command", "echo out; printf 'caf\\351' >&2; exit 3"}});
  EXPECT_EQ(r["stdout"], "out");
  EXPECT_EQ(r["stderr"], "caf\xc3\x9a");  // 0xE9 is not UTF-8: code page 850 reads it as Ú
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_GE(r["duration_ms"].get<int>(), 0);

  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe. If only the shell were killed, reading to the
  // end of the output could take the full 30 s, which the 10 s limit below would catch.
  r = run({{"command", "sleep 30 & sleep 30"}, {"timeout", 1}});
  EXPECT_EQ(r["error"], "Command timed out after 1s");
  EXPECT_GE(r["duration_ms"].get<int>(), 1000);
  EXPECT_FALSE(r.contains("stdout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A line break in the command would otherwise start a log line of its own that looks like a real
// error entry. Only the logged text is escaped.
TEST(RunCommand, LoggedCommandIsEscaped) {
  vx_test::LogCapture logs;
  auto [r, call] = run_scripted("Linux", {{"command", "echo a\n[ERROR] forged\x1b[2J"}});
  const std::string text = logs.text();
  EXPECT_NE(text.find("Running command: echo a\\n[ERROR] forged\\x1b[2J (shell=bash"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n[ERROR] forged"), std::string::npos);
  EXPECT_EQ(call.argv.back(), "echo a\n[ERROR] forged\x1b[2J");  // the command itself unchanged
}

// The capture mode must be asked for in the call itself, which a scripted runner would not notice
// from its result. Blanks on both sides of the output are trimmed as well.
TEST(RunCommand, AsksTheRunnerForTheBoundedText) {
  auto [r, call] = run_scripted("Linux", {{"command", "x"}}, RunResult{0, "  a  ", ""});
  EXPECT_EQ(call.options.capture, CaptureMode::command_text);
  EXPECT_EQ(r["stdout"], "a");
}

}  // namespace vx_unit_run_command
