/*
 * Checks the kill tool at three levels: its decisions on a fake machine, its refusal of bad
 * parameters through the request wrapper, and its effect on real child processes. On the fake
 * machine each case prepares process 1234, runs the tool, and compares the exact reply, the
 * signals that process received and the waits that followed. The tests with real children confirm
 * what a fake cannot show: which signal ended the child, how long the step from SIGTERM to SIGKILL
 * takes, and what the tool answers when the kernel refuses the signal.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "child_process.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/kill_process.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_kill_process {

using namespace velarix;
using namespace velarix::tools;
using namespace std::chrono_literals;


namespace {

// The default status is the one that comes back as was_status in the expected replies.
FakeProcess proc(std::int64_t pid, std::string name, std::string status = "sleeping") {
  FakeProcess p;
  p.info.pid = pid;
  p.info.name = std::move(name);
  p.info.status = std::move(status);
  return p;
}

// Inside this namespace these overloads hide the system's kill(), so an unqualified kill in the
// tests runs the tool and sends no signal by itself.
json kill(const Host& host, const json& params) {
  return vx_test::run_tool(KILL_PROCESS_TOOL, host, params);
}

// Works on the real machine, so it must be given only pids of children that the test started
// itself.
json kill(const json& params) { return kill(vx_test::real_host(), params); }

}  // namespace

TEST(KillProcess, ChecksAndMethodsOnAFakeMachine) {
  struct Case {
    std::string os;
    json params;
    std::function<void(FakeProcess&)> setup;  // applied to pid 1234
    std::string result;
    std::vector<std::string> signals;  // what pid 1234 received
  };
  // The two huge pids guard against narrowing: 1099511627776 is 2 to the 40th, whose low 32 bits
  // are zero, and 18446744073709551615 would be -1 as a signed 64-bit number. Both must be
  // reported as not found under the number that was given.
  const std::vector<Case> cases = {
      {"Windows", {{"pid", 4}}, nullptr,
       R"j({"error": "Cannot kill critical system process (PID 4)", "killed": false})j", {}},
      {"Windows", {{"pid", 0}}, nullptr,
       R"({"error": "Process 0 not found", "killed": false})", {}},  // checked after the look-up
      {"Windows", {{"pid", 1234}}, [](FakeProcess& p) { p.info.name = "Explorer.EXE"; },
       R"j({"error": "Cannot kill protected system process 'Explorer.EXE' (PID 1234)", "killed": false})j", {}},
      {"Darwin", {{"pid", 1234}}, [](FakeProcess& p) { p.info.name = "WindowServer"; },
       R"j({"error": "Cannot kill protected system process 'WindowServer' (PID 1234)", "killed": false})j", {}},
      {"Linux", {{"pid", 1234}}, nullptr,
       R"({"killed": true, "pid": 1234, "process_name": "worker", "was_status": "sleeping", "method": "graceful"})",
       {"TERM"}},
      {"Linux", {{"pid", 1234}, {"force", true}}, nullptr,
       R"({"killed": true, "pid": 1234, "process_name": "worker", "was_status": "sleeping", "method": "force"})",
       {"KILL"}},
      {"Linux", {{"pid", 1234}, {"force", "yes"}}, nullptr,  // tested for truth
       R"({"killed": true, "pid": 1234, "process_name": "worker", "was_status": "sleeping", "method": "force"})",
       {"KILL"}},
      {"Linux", {{"pid", 1234}, {"force", 0}}, [](FakeProcess& p) { p.ignores_term = true; },
       R"({"killed": true, "pid": 1234, "method": "force_after_timeout"})", {"TERM", "KILL"}},
      {"Linux", {{"pid", 1234}}, [](FakeProcess& p) { p.ignores_term = p.kill_fails = true; },
       R"({"error": "Failed to force kill: kill failed", "killed": false})", {"TERM"}},
      // A process that outlives SIGKILL (uninterruptible sleep, a namespace's init) was not
      // killed, whichever way it was asked to end.
      {"Linux", {{"pid", 1234}, {"force", true}}, [](FakeProcess& p) { p.survives_kill = true; },
       R"({"error": "Failed to force kill: process 1234 did not end", "killed": false})", {"KILL"}},
      {"Linux", {{"pid", 1234}}, [](FakeProcess& p) { p.ignores_term = p.survives_kill = true; },
       R"({"error": "Failed to force kill: process 1234 did not end", "killed": false})",
       {"TERM", "KILL"}},
      {"Linux", {{"pid", 1234}}, [](FakeProcess& p) { p.deny_read = true; },
       R"({"error": "Access denied to kill process 1234. May need admin privileges.", "killed": false})", {}},
      {"Linux", {{"pid", 1234}}, [](FakeProcess& p) { p.deny_signal = true; },
       R"({"error": "Access denied to kill process 1234. May need admin privileges.", "killed": false})", {}},
      {"Linux", {{"pid", 1234}}, [](FakeProcess& p) { p.alive = false; },
       R"({"error": "Process 1234 not found", "killed": false})", {}},
      {"Linux", {{"pid", 1099511627776LL}}, nullptr,
       R"({"error": "Process 1099511627776 not found", "killed": false})", {}},
      {"Linux", json::parse(R"({"pid": 18446744073709551615})"), nullptr,
       R"({"error": "Process 18446744073709551615 not found", "killed": false})", {}},
  };
  for (const auto& c : cases) {
    Host h = fake_host(c.os);
    FakeFacility& f = fakes_of(h).facility;
    // Pid 4 is present, so its refusal comes from the rule for critical processes and not from a
    // failed look-up, while pid 0 is absent on purpose. The worker must stay at index 1, which the
    // set-up and the signal check below rely on.
    f.procs = {proc(4, "System", "running"), proc(1234, "worker")};
    if (c.setup) c.setup(f.procs[1]);
    EXPECT_EQ(json_text(kill(h, c.params)), c.result) << c.params.dump();
    EXPECT_EQ(f.procs[1].signals, c.signals) << c.params.dump();
    // Each signal is followed by a bounded wait for the end: 5 s after TERM, 2 s after KILL.
    std::vector<std::chrono::milliseconds> waits;
    // The expected waits are derived from the expected signals: TERM then KILL gives 5000 ms and
    // 2000 ms. With kill_fails the KILL is not recorded as received, so only the 5000 ms wait is
    // expected.
    for (const auto& sig : c.signals) waits.push_back(sig == "TERM" ? 5000ms : 2000ms);
    EXPECT_EQ(f.waits, waits) << c.params.dump();
  }
}

TEST(KillProcess, BadPidsFailTheRequest) {
  struct Case {
    json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::object(), "Tool execution failed: missing required parameter 'pid'"},
      {{{"pid", "abc"}}, "Tool execution failed: parameter 'pid' must be an integer, not string"},
      {{{"pid", "123"}}, "Tool execution failed: parameter 'pid' must be an integer, not string"},
      {{{"pid", 1.5}}, "Tool execution failed: parameter 'pid' must be an integer, not number"},
      {{{"pid", 1e30}}, "Tool execution failed: parameter 'pid' must be an integer, not number"},
      {{{"pid", true}}, "Tool execution failed: parameter 'pid' must be an integer, not boolean"},
      {{{"pid", nullptr}}, "Tool execution failed: parameter 'pid' must be an integer, not null"},
      {{{"pid", -1}}, "pid must be a positive integer (got -1)"},  // an invalid value: no prefix
  };
  for (const auto& c : cases) {
    Host h = fake_host("Linux");
    fakes_of(h).facility.procs = {proc(1, "init")};
    // A bad parameter ends the request before the tool can answer, so the reply carries the error
    // alone, without the "killed" member that the tool's own refusals have.
    EXPECT_EQ(vx_test::run_wrapped(h, "kill_process", c.params), json({{"error", c.error}}))
        << c.params.dump();
    // Matters most for -1, which the system call takes to mean every process the caller may
    // signal.
    EXPECT_TRUE(fakes_of(h).facility.procs[0].signals.empty());
  }
}

using Child = vx_test::ChildProcess;

TEST(KillProcess, RealProcesses) {
  {
    // exec replaces the shell with sleep, so the signal reaches the process whose name the reply
    // reports and no shell is left in between.
    Child c("exec sleep 30");
    json r = kill({{"pid", c.pid}});
    EXPECT_EQ(json_text(r), R"({"killed": true, "pid": )" + std::to_string(c.pid) +
                                R"(, "process_name": "sleep", "was_status": "sleeping", "method": "graceful"})");
    EXPECT_EQ(c.reap(), SIGTERM);
  }
  {
    // An ignored signal stays ignored across exec, so sleep inherits the shell's setting and only
    // SIGKILL can end it.
    Child c("trap '' TERM; exec sleep 30");  // ignores SIGTERM
    const auto start = std::chrono::steady_clock::now();
    json r = kill({{"pid", c.pid}});
    EXPECT_EQ(r, json({{"killed", true}, {"pid", c.pid}, {"method", "force_after_timeout"}}));
    // Slightly less than the full five seconds, to leave room for timer differences while still
    // proving that the tool waited before it forced the end.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
    EXPECT_EQ(c.reap(), SIGKILL);
  }
  {
    Child c("trap '' TERM; exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    json r = kill({{"pid", c.pid}, {"force", true}});
    EXPECT_EQ(r["method"], "force");
    // The child ignores SIGTERM, so a tool that tried it first would spend five seconds here;
    // staying below three shows that force goes straight to SIGKILL.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // no wait
    EXPECT_EQ(c.reap(), SIGKILL);
  }
  {
    // A zombie has ended already: the kill is confirmed at once through the pidfd.
    Child c("exit 0");
    // The stat line looks like "123 (sh) Z 1 ...", and the name in parentheses may itself contain
    // a parenthesis or spaces. Searching from the last ')' and moving two characters on therefore
    // lands on the state letter.
    auto state = [&] {
      std::ifstream f("/proc/" + std::to_string(c.pid) + "/stat");
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      return s.substr(s.rfind(')') + 2, 1);
    };
    // Polls for up to two seconds until the child has exited. It then stays a zombie, because
    // nothing reaps it before the tool has run.
    for (int i = 0; i < 200 && state() != "Z"; ++i) std::this_thread::sleep_for(10ms);
    json r = kill({{"pid", c.pid}, {"force", true}});
    EXPECT_EQ(r["killed"], true);
    EXPECT_EQ(r["was_status"], "zombie");
  }
  {
    pid_t gone = 0;
    {
      Child c("exit 0");
      gone = c.pid;
      // Reaping is what removes the pid; without it the process would still be there as a zombie,
      // and the tool would report it killed, as in the block above.
      c.reap();
    }
    EXPECT_EQ(kill({{"pid", gone}}),
              json({{"error", "Process " + std::to_string(gone) + " not found"}, {"killed", false}}));
  }
}

TEST(KillProcess, RefusedSignalIsAccessDenied) {
  // Root may signal anything: the tool runs in a child that dropped to nobody.
  Child target("exec sleep 30");
  // A failed expectation in the forked process would not reach this one, so the result travels as
  // the exit status: 0 for the expected reply, 1 for another, 3 when the privileges could not be
  // dropped. _exit skips the exit handlers and buffered output copied from the parent.
  pid_t tester = ::fork();
  if (tester == 0) {
    // The group has to change first, since after setuid the process no longer has the right to
    // change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    json r = KillProcessTool::_kill(velarix::make_real_host(), json{{"pid", target.pid}});
    _exit(r == json({{"error", "Access denied to kill process " + std::to_string(target.pid) +
                                   ". May need admin privileges."},
                     {"killed", false}})
              ? 0
              : 1);
  }
  int st = 0;
  ::waitpid(tester, &st, 0);
  // The exit status has a meaning only if the child exited by itself, so the test stops here when
  // a signal ended it.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace vx_unit_kill_process
