/*
 * Checks the process listing on two paths: the system process facility, and the tasklist command
 * that replaces it on Windows when the facility throws or lists nothing. Most tests run on a fake
 * machine with five known processes and compare order, totals and exact reply text; the parser for
 * tasklist's CSV is also fed directly from a recorded file. Both paths share filtering, sorting
 * and limiting, and a reply from the fallback is recognisable by its "note" member. The remaining
 * tests cover failure of both paths, bad parameters, the real machine, and the logging of
 * processes that could not be read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/list_processes/list_processes.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_list_processes {

using namespace velarix;
using namespace velarix::tools;

namespace {

// The fake runner is scripted for exactly this argument list, so the tool's command and this one
// have to be changed together.
const std::vector<std::string> TASKLIST = {"tasklist", "/V", "/FO", "CSV"};

// Read in binary so that the recorded line ends reach the parser unchanged. A missing fixture
// gives an empty string, not an error, and would show up as an empty process list.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VX_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

FakeProcess proc(std::int64_t pid, std::string name, double cpu, std::uint64_t rss_mb,
                 std::string user = "anna") {
  FakeProcess p;
  p.info.pid = pid;
  p.info.name = std::move(name);
  p.info.cpu_percent = cpu;
  // The facility reports bytes, so 300 here becomes 314572800 and should come back as 300 MiB in
  // memory_mb.
  p.info.rss = rss_mb * 1048576;
  p.info.status = "sleeping";
  p.info.username = std::move(user);
  return p;
}

// Pids 10 and 14 differ in nothing but their pid, which lets the sort cases show that equal
// entries keep the facility's order. The used memory is 3 GiB and must be reported as 3.0.
Host machine(const std::string& os = "Linux") {
  Host h = fake_host(os);
  FakeFacility& f = fakes_of(h).facility;
  f.cpu = 23.4;
  f.memory.used = 3ull << 30;
  f.procs = {proc(10, "chrome.exe", 5.0, 300), proc(11, "Zoom", 1.0, 100),
             proc(12, "Chrome Canary", 9.5, 200), proc(13, "bash", 0.0, 5),
             proc(14, "chrome.exe", 5.0, 300)};
  return h;
}

std::vector<std::int64_t> pids(const json& r) {
  std::vector<std::int64_t> out;
  for (const auto& p : r["processes"]) out.push_back(p["pid"]);
  return out;
}

json list(const Host& host, const json& params) {
  return vx_test::run_tool(LIST_PROCESSES_TOOL, host, params);
}

}  // namespace

TEST(ListProcesses, SortFilterAndLimit) {
  struct Case {
    json params;
    std::vector<std::int64_t> pids;
    std::int64_t total;
  };
  // The total counts what passes the filter, before the limit is applied: a limit of 2 still
  // reports 5, while the filter CHROME reports 3. A negative limit drops entries from the end, so
  // -2 leaves 5 - 2 = 3 entries and -50 leaves none instead of failing.
  const std::vector<Case> cases = {
      {json::object(), {10, 14, 12, 11, 13}, 5},              // memory, stable for equal keys
      {{{"sort_by", "cpu"}}, {12, 10, 14, 11, 13}, 5},
      {{{"sort_by", "name"}}, {12, 11, 13, 10, 14}, 5},       // code points: upper case first
      {{{"sort_by", "pid"}}, {10, 14, 12, 11, 13}, 5},        // unknown: like memory
      {{{"sort_by", nullptr}}, {10, 14, 12, 11, 13}, 5},
      {{{"filter_name", "CHROME"}}, {10, 14, 12}, 3},
      {{{"filter_name", "nothing-like-this"}}, {}, 0},
      {{{"limit", 0}}, {}, 5},
      {{{"limit", 2}}, {10, 14}, 5},
      {{{"limit", -2}}, {10, 14, 12}, 5},                     // all but the last two
      {{{"limit", -50}}, {}, 5},
      {{{"limit", nullptr}}, {10, 14, 12, 11, 13}, 5},
      {{{"limit", 1}, {"unknown", "member"}}, {10}, 5},
  };
  for (const auto& c : cases) {
    // A new machine for each case, so call counts and state from one case cannot affect the next.
    Host h = machine();
    json r = list(h, c.params);
    EXPECT_EQ(pids(r), c.pids) << c.params.dump();
    EXPECT_EQ(r["total_processes"], c.total) << c.params.dump();
    // The note marks a tasklist result, so it must be absent whenever the facility did the work.
    EXPECT_FALSE(r.contains("note"));
  }
}

TEST(ListProcesses, EntriesAndTotals) {
  Host h = machine();
  FakeFacility& f = fakes_of(h).facility;
  FakeProcess bare;
  bare.info.pid = 99;  // the facility could read nothing else
  FakeProcess empty = proc(98, "", 0.25, 0, "");
  // 1625292 / 1048576 is about 1.549999, which gives 1.5 when rounded once to one decimal.
  // Rounding to two decimals first would give 1.55 and could end as 1.6.
  empty.info.rss = 1625292;  // just under 1.55 MiB
  f.procs.push_back(bare);
  f.procs.push_back(empty);
  // Empty names sort before all others and keep the order in which they were added, so the limit
  // of 2 leaves just pid 99 and pid 98, while the total still counts all 7.
  json r = list(h, {{"sort_by", "name"}, {"limit", 2}});
  EXPECT_EQ(json_text(r),
            R"({"total_processes": 7, "total_cpu_percent": 23.4, "total_memory_used_gb": 3.0, "processes": [)"
            R"({"pid": 99, "name": "", "cpu_percent": 0, "memory_mb": 0, "status": "unknown", "username": "N/A"}, )"
            R"({"pid": 98, "name": "", "cpu_percent": 0.25, "memory_mb": 1.5, "status": "sleeping", "username": "N/A"}]})");
  EXPECT_EQ(f.cpu_percent_calls, 2);  // reference point, then the figure over the walk
  // A facility that works must not cause a tasklist run as well.
  EXPECT_TRUE(fakes_of(h).runner.calls().empty());
}

TEST(ListProcesses, TasklistCsvParsing) {
  auto entries = parse_tasklist_csv(fixture("tasklist/verbose_csv.txt"), "");
  sort_process_entries(entries, "memory");
  json got = json::array();
  for (const auto& e : entries) got.push_back(process_entry_json(e));
  // Compared as text because json's == takes 0 and 0.0 as equal, and the last two entries differ
  // in exactly that way in memory_mb.
  EXPECT_EQ(json_text(got),
            R"([{"pid": 4312, "name": "chrome.exe", "cpu_percent": 0, "memory_mb": 1205.6, "status": "running", "username": "DESKTOP-1\\anna"}, )"
            R"({"pid": 5120, "name": "Chrome Canary.exe", "cpu_percent": 0, "memory_mb": 1205.6, "status": "running", "username": "DESKTOP-1\\anna"}, )"
            R"({"pid": 2204, "name": "explorer.exe", "cpu_percent": 0, "memory_mb": 96.0, "status": "running", "username": "DESKTOP-1\\anna"}, )"
            R"({"pid": 88, "name": "legacy.exe", "cpu_percent": 0, "memory_mb": 2.0, "status": "running", "username": "N/A"}, )"
            R"({"pid": 0, "name": "System Idle Process", "cpu_percent": 0, "memory_mb": 0.0, "status": "running", "username": "NT AUTHORITY\\SYSTEM"}, )"
            R"({"pid": 0, "name": "svchost.exe", "cpu_percent": 0, "memory_mb": 0, "status": "running", "username": "N/A"}])");
  // The filter ignores case in the parser too: "chrome" finds both chrome.exe and Chrome
  // Canary.exe.
  EXPECT_EQ(parse_tasklist_csv(fixture("tasklist/verbose_csv.txt"), "chrome").size(), 2u);
  EXPECT_TRUE(parse_tasklist_csv("", "").empty());
  // Output that is not the expected table gives no entries instead of an exception.
  EXPECT_TRUE(parse_tasklist_csv("\xff\xfe garbage", "").empty());
}

TEST(ListProcesses, WindowsFallsBackToTasklist) {
  struct Case {
    std::exception_ptr facility_failure;  // nullptr: the facility lists nothing
    bool logged;                          // an unexpected failure is logged
  };
  // Refused access is an expected reason to fall back and stays out of the error log; any other
  // exception must be logged with its text. An empty listing also counts as a failure of the
  // facility, since a running system has processes.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(AccessDenied("listing refused")), false},
      {std::make_exception_ptr(std::runtime_error("proc walk broke")), true},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    Host h = machine("Windows");
    auto fk = fakes_of(h);
    // Failures are keyed by the name of the facility call that should throw, here the listing
    // itself.
    if (c.facility_failure) fk.facility.failures["processes"] = c.facility_failure;
    else fk.facility.procs.clear();
    fk.runner.on(TASKLIST, RunResult{0, fixture("tasklist/verbose_csv.txt"), ""});
    vx_test::LogCapture logs;
    // Two fixture rows match the filter and one is returned, so the total of 2 shows that the
    // fallback also counts before it applies the limit.
    json r = list(h, {{"filter_name", "Chrome"}, {"limit", 1}});
    EXPECT_EQ(json_text(r),
              R"({"total_processes": 2, "total_cpu_percent": 0, "total_memory_used_gb": 0, "processes": [)"
              R"({"pid": 4312, "name": "chrome.exe", "cpu_percent": 0, "memory_mb": 1205.6, "status": "running", "username": "DESKTOP-1\\anna"}], )"
              R"("note": "Listed with tasklist because the system process facility was unavailable."})");
    auto calls = fk.runner.calls();
    // Stops the test if the count is wrong, because the checks below index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].awaited);
    EXPECT_EQ(calls[0].options.timeout, std::chrono::seconds(15));
    EXPECT_EQ(calls[0].options.creation_flags, 0x08000000u);
    const bool logged = logs.text().find("[ERROR] velarix-agent: Process listing through the system "
                                         "process facility failed: proc walk broke") != std::string::npos;
    EXPECT_EQ(logged, c.logged);
  }
}

TEST(ListProcesses, FallbackFailures) {
  struct Case {
    std::string os;
    std::exception_ptr tasklist_failure;
    std::string error;
  };
  // The system_error contributes its full message, the command name followed by the system's text,
  // whereas the timeout case expects nothing after the colon.
  const std::vector<Case> cases = {
      {"Linux", nullptr,
       "The system process facility failed, and the tasklist fallback is available only on Windows."},
      {"Darwin", nullptr,
       "The system process facility failed, and the tasklist fallback is available only on Windows."},
      {"Windows", std::make_exception_ptr(TimeoutError("timed out after 15 seconds")),
       "Both the system process facility and tasklist failed: "},
      {"Windows",
       std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "tasklist")),
       "Both the system process facility and tasklist failed: tasklist: No such file or directory"},
  };
  for (const auto& c : cases) {
    Host h = machine(c.os);
    auto fk = fakes_of(h);
    fk.facility.failures["processes"] = std::make_exception_ptr(AccessDenied("refused"));
    // Linux and Darwin leave the runner unscripted, since the tool has to give up there before it
    // tries a command.
    if (c.tasklist_failure) fk.runner.fail(TASKLIST, c.tasklist_failure);
    EXPECT_EQ(list(h, json::object()), json({{"error", c.error}})) << c.os;
  }
}

TEST(ListProcesses, BadParametersFailTheRequest) {
  struct Case {
    json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"limit", "x"}}, "Tool execution failed: parameter 'limit' must be an integer, not string"},
      {{{"limit", 1.5}}, "Tool execution failed: parameter 'limit' must be an integer, not number"},
      {{{"filter_name", 5}}, "Tool execution failed: parameter 'filter_name' must be a string, not integer"},
      {{{"filter_name", nullptr}}, "Tool execution failed: parameter 'filter_name' must be a string, not null"},
  };
  for (const auto& c : cases) {
    // Windows is used because the fallback exists only there; on another system the empty call
    // list below would prove nothing.
    Host h = machine("Windows");
    EXPECT_EQ(vx_test::run_wrapped(h, "list_processes", c.params), json({{"error", c.error}}));
    EXPECT_TRUE(fakes_of(h).runner.calls().empty());  // no fallback for a bad request
  }
}

TEST(ListProcesses, RealMachine) {
  json r = list(vx_test::real_host(), {{"limit", 5}});
  EXPECT_GT(r["total_processes"].get<int>(), 1);
  ASSERT_EQ(r["processes"].size(), 5u);
  // Starts above any possible size so that the first entry passes; after that each entry may be at
  // most as large as the one before, which is the default order by memory.
  double prev = 1e18;
  for (const auto& p : r["processes"]) {
    EXPECT_LE(p["memory_mb"].get<double>(), prev);
    prev = p["memory_mb"].get<double>();
  }
  // Finds this test program by its own name regardless of case, so the text must change if the
  // executable is renamed.
  json mine = list(vx_test::real_host(), {{"filter_name", "UNIT_TESTS"}});
  bool found = false;
  for (const auto& p : mine["processes"]) found |= p["pid"] == ::getpid();
  EXPECT_TRUE(found);
}

TEST(ListProcesses, UnreadableProcessesAreSkippedWithADebugLine) {
  Host h = machine();
  // The facility leaves out vanished, zombie and refused processes silently and reports
  // the others; the text comes from the system and is logged escaped.
  fakes_of(h).facility.skipped = {"pid 77: malformed stat line\n[ERROR] forged"};
  vx_test::LogCapture logs;
  json r = list(h, {{"limit", nullptr}});
  EXPECT_EQ(r["total_processes"], 5);
  const std::string text = logs.text();
  // The doubled backslash stands for the two characters backslash and n, so the whole message has
  // to stay on one debug line; the check below confirms that no real line end got through.
  EXPECT_NE(text.find("[DEBUG] velarix-agent: Skipping process: pid 77: malformed stat line\\n[ERROR] forged"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n[ERROR] forged"), std::string::npos);
}

}  // namespace vx_unit_list_processes
