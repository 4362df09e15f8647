/*
 * Feeds the service listing tool fake Windows, Darwin and FreeBSD hosts and checks the JSON it
 * returns. On Windows the rows come from the host's fake facility; on Darwin they are parsed from
 * scripted launchctl output, so no real process starts. The tests prepare a host and its fakes
 * first and then call the tool, because the fakes have to be set before the run that reads them.
 * One host often serves several runs, and the runner's recorded calls then show which commands
 * were used.
 */
#include <gtest/gtest.h>

#include "posture_support.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_services/check_services.hpp"

namespace vx_unit_check_services {

using namespace velarix;
using namespace velarix::tools;
using vx_test::output;

namespace {

// Serves both as the key under which the scripted answer is registered and as the argv expected in
// the recorded calls, so a changed command line has to be changed here too.
const std::vector<std::string> LAUNCHCTL = {"launchctl", "list"};

// The rows are out of order on purpose. Results sort by display name with case ignored: "print
// spooler" and "Print Spooler" tie and keep their input order, so Spooler precedes SpoolerCopy,
// where a plain byte sort would put the capital P first. The accented name sorts after "Windows
// Update".
Host windows_machine() {
  Host h = fake_host("Windows");
  fakes_of(h).facility.services = {
      {"WinDefend", "Microsoft Defender Antivirus Service", "running", "automatic", 3120, "LocalSystem"},
      {"wuauserv", "Windows Update", "stopped", "manual", std::nullopt, "LocalSystem"},
      {"Spooler", "print spooler", "running", "automatic", 2044, std::nullopt},
      {"SpoolerCopy", "Print Spooler", "running", "", 2050, "LocalSystem"},
      {"EnergySvc", "\xc3\x89NERGIE Monitor", "paused", "disabled", std::nullopt, std::nullopt},
  };
  return h;
}

// Keeps the order of the result, so comparing with a vector checks sorting as well as membership.
std::vector<std::string> names(const json& r) {
  std::vector<std::string> out;
  for (const auto& s : r["services"]) out.push_back(s["name"]);
  return out;
}

json run(Host& h, json params) {
  return vx_test::run_tool(CHECK_SERVICES_TOOL, h, std::move(params));
}

}  // namespace

TEST(CheckServices, WindowsFiltersAndOrder) {
  Host h = windows_machine();
  const json running = run(h, json::object());
  // Comparing serialized text pins the key order and the difference between null and empty:
  // Spooler has no user and gives null, while SpoolerCopy's empty start type stays an empty
  // string.
  EXPECT_EQ(json_text(running),
            R"({"total_services": 3, "filter": "running", "services": [)"
            R"({"name": "WinDefend", "display_name": "Microsoft Defender Antivirus Service", "status": "running", "start_type": "automatic", "pid": 3120, "username": "LocalSystem"}, )"
            R"({"name": "Spooler", "display_name": "print spooler", "status": "running", "start_type": "automatic", "pid": 2044, "username": null}, )"
            R"({"name": "SpoolerCopy", "display_name": "Print Spooler", "status": "running", "start_type": "", "pid": 2050, "username": "LocalSystem"}]})");

  // The filter is JSON rather than a string because the tool echoes the state parameter with its
  // type intact, so null and the number 3 come back as they were sent.
  struct Case {
    json params;
    json filter;
    std::vector<std::string> names;
  };
  // Only "running" and "stopped" narrow the list here. "paused", null and 3 are echoed but select
  // all five rows, even though EnergySvc really is paused. A missing state means "running", so the
  // rows giving just a filter_name search running services. The lower-case accented search text
  // finds the upper-case display name, so case is ignored beyond ASCII too.
  const std::vector<Case> cases = {
      {{{"state", "all"}}, "all", {"WinDefend", "Spooler", "SpoolerCopy", "wuauserv", "EnergySvc"}},
      {{{"state", "stopped"}}, "stopped", {"wuauserv"}},
      {{{"state", "paused"}}, "paused", {"WinDefend", "Spooler", "SpoolerCopy", "wuauserv", "EnergySvc"}},
      {{{"state", nullptr}}, nullptr, {"WinDefend", "Spooler", "SpoolerCopy", "wuauserv", "EnergySvc"}},
      {{{"state", 3}}, 3, {"WinDefend", "Spooler", "SpoolerCopy", "wuauserv", "EnergySvc"}},
      // The display name is searched too: "DEF" finds Defender though its service name has no "def".
      {{{"filter_name", "DEF"}}, "running", {"WinDefend"}},
      {{{"state", "all"}, {"filter_name", "\xc3\xa9nergie"}}, "all", {"EnergySvc"}},
      {{{"state", "all"}, {"filter_name", "WUAU"}}, "all", {"wuauserv"}},
      {{{"filter_name", nullptr}}, "running", {"WinDefend", "Spooler", "SpoolerCopy"}},
      {{{"filter_name", ""}}, "running", {"WinDefend", "Spooler", "SpoolerCopy"}},
  };
  for (const auto& c : cases) {
    const json r = run(h, c.params);
    EXPECT_EQ(r["filter"], c.filter) << c.params;
    EXPECT_EQ(names(r), c.names) << c.params;
    // The total is taken after filtering: one for "stopped", not the five services on the host.
    EXPECT_EQ(r["total_services"], c.names.size()) << c.params;
  }
  // Windows services come from the facility alone, so no command may have been started by any run
  // above.
  EXPECT_TRUE(fakes_of(h).runner.calls().empty());
}

TEST(CheckServices, WindowsFailures) {
  Host h = windows_machine();
  // A number where a string is expected raises an error, which run_wrapped shows as an error
  // object. Only the prefix is compared, and rfind with position 0 acts as a "starts with" test.
  const json bad = vx_test::run_wrapped(h, "check_services", {{"filter_name", 5}});
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Tool execution failed: ", 0), 0u) << bad;

  // The stored exception takes the place of the service list, and its message must reach the
  // caller unchanged after the prefix.
  fakes_of(h).facility.failures["windows_services"] =
      std::make_exception_ptr(std::runtime_error("OpenSCManager failed"));
  EXPECT_EQ(vx_test::run_wrapped(h, "check_services"),
            json({{"error", "Tool execution failed: OpenSCManager failed"}}));
}

TEST(CheckServices, MacosLaunchctlJobs) {
  Host h = fake_host("Darwin");
  ScriptedRunner& runner = fakes_of(h).runner;
  runner.on(LAUNCHCTL, output(vx_test::posture_fixture("launchctl_list.txt")));

  const json all = run(h, {{"state", "all"}});
  // Case is ignored in the sort here as well: quicklook comes before SafariHistoryServiceAgent,
  // although a byte sort would put the capital S first.
  EXPECT_EQ(names(all), (std::vector<std::string>{
                            "Alpha.Updater", "com.apple.Finder", "com.apple.quicklook.ThumbnailsAgent",
                            "com.apple.SafariHistoryServiceAgent", "com.example.Broken",
                            "com.example.my agent with blanks", "com.example.Odd"}));
  // Status follows from the PID field, not from the exit code: this job runs with PID 88 and still
  // reports -15 from its last exit.
  EXPECT_EQ(json_text(all["services"][0]),
            R"({"name": "Alpha.Updater", "display_name": "Alpha.Updater", "status": "running", "pid": 88, "last_exit_code": -15})");
  EXPECT_EQ(json_text(all["services"][2]),
            R"({"name": "com.apple.quicklook.ThumbnailsAgent", "display_name": "com.apple.quicklook.ThumbnailsAgent", "status": "stopped", "pid": null, "last_exit_code": -9})");
  EXPECT_EQ(json_text(all["services"][3]),
            R"({"name": "com.apple.SafariHistoryServiceAgent", "display_name": "com.apple.SafariHistoryServiceAgent", "status": "stopped", "pid": null, "last_exit_code": 0})");
  // A PID field that is not "-" means running, even when it is not a number.
  EXPECT_EQ(json_text(all["services"][6]),
            R"({"name": "com.example.Odd", "display_name": "com.example.Odd", "status": "running", "pid": null, "last_exit_code": null})");

  const json running = run(h, json::object());
  EXPECT_EQ(running["filter"], "running");
  EXPECT_EQ(names(running), (std::vector<std::string>{"Alpha.Updater", "com.apple.Finder",
                                                      "com.example.my agent with blanks", "com.example.Odd"}));
  // The label with blanks has to survive column splitting whole, with its PID still read as a
  // number.
  EXPECT_EQ(running["services"][2]["pid"], 1337);
  EXPECT_EQ(names(run(h, {{"state", "stopped"}, {"filter_name", "APPLE"}})),
            (std::vector<std::string>{"com.apple.quicklook.ThumbnailsAgent", "com.apple.SafariHistoryServiceAgent"}));

  // Covers the calls of all three runs above. They are blocking calls with a 15 second limit, not
  // awaited ones.
  for (const auto& call : runner.calls()) {
    EXPECT_EQ(call.argv, LAUNCHCTL);
    EXPECT_EQ(call.options.timeout, std::chrono::seconds(15));
    EXPECT_FALSE(call.awaited);
  }
}

TEST(CheckServices, MacosLaunchctlFailures) {
  Host h = fake_host("Darwin");
  ScriptedRunner& runner = fakes_of(h).runner;
  // The output looks like a valid listing, but exit code 3 makes the tool discard it and report
  // the standard error text with its outer blanks and newline trimmed.
  runner.on(LAUNCHCTL, output("PID\tStatus\tLabel\n1\t0\tx\n", 3, "  Could not list: Operation not permitted\n"));
  EXPECT_EQ(run(h, json::object()), json({{"error", "launchctl failed: Could not list: Operation not permitted"}}));
  // Replaces the answer registered above for the same argv, so the second run meets a timeout
  // instead of an exit code.
  runner.fail(LAUNCHCTL, std::make_exception_ptr(TimeoutError("timed out after 15 seconds")));
  EXPECT_EQ(run(h, json::object()), json({{"error", "launchctl failed: timed out after 15 seconds"}}));
}

TEST(CheckServices, OtherSystemsAreNotServed) {
  Host h = fake_host("FreeBSD");
  EXPECT_EQ(run(h, json::object()), json({{"error", "This tool does not support FreeBSD"}}));
  // ... before any parameter is read: bad ones do not turn it into a failure.
  EXPECT_EQ(run(h, json{{"filter_name", 5}}), json({{"error", "This tool does not support FreeBSD"}}));
  // An array has no named parameters at all, so this also shows that the system check comes before
  // the parameters' shape matters.
  EXPECT_EQ(run(h, json::array()), json({{"error", "This tool does not support FreeBSD"}}));
}

}  // namespace vx_unit_check_services
