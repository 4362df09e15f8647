/*
 * Checks the update report by scripting the commands behind it and comparing the resulting JSON.
 * On Windows two PowerShell queries run, and each contributes either its value or an error key of
 * its own. On macOS the softwareupdate listing is essential, so its failure replaces the report,
 * while a failed history is simply left out. The runner matches whole argv vectors, so answers are
 * registered before a run, and registering the same command again replaces its earlier answer.
 */
#include <gtest/gtest.h>

#include "posture_support.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_updates/check_updates.hpp"

namespace vx_unit_check_updates {

using namespace velarix;
using namespace velarix::tools;
using vx_test::output;
using vx_test::posture_fixture;

namespace {

// The script prints one of two words, and the tool decides by that word. The text must match the
// tool's command exactly, quotes and spaces included, or the scripted answer is not found.
const std::vector<std::string> REBOOT = {
    "powershell", "-NoProfile", "-Command",
    "if (Test-Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired') "
    "{ 'REBOOT_REQUIRED' } else { 'NO_REBOOT' }"};
// Each hotfix is printed as one line of three fields joined by "|", which the tool splits into id,
// description and installed_on. A line such as "KB1|Update|today" gives one entry.
const std::vector<std::string> HOTFIX = {
    "powershell", "-NoProfile", "-Command",
    "Get-HotFix | Sort-Object InstalledOn -Descending | Select-Object -First 5 | ForEach-Object "
    "{ \"$($_.HotFixID)|$($_.Description)|$($_.InstalledOn)\" }"};
const std::vector<std::string> LISTING = {"softwareupdate", "-l", "--no-scan"};
const std::vector<std::string> HISTORY = {"softwareupdate", "--history"};

json run(Host& h) { return vx_test::run_tool(CHECK_UPDATES_TOOL, h); }

}  // namespace

TEST(CheckUpdates, WindowsRebootMarkAndHotfixes) {
  Host h = fake_host("Windows");
  ScriptedRunner& runner = fakes_of(h).runner;
  // PowerShell ends its lines with a carriage return and newline, so the word has to be recognised
  // with them attached.
  runner.on(REBOOT, output("REBOOT_REQUIRED\r\n"));
  runner.on(HOTFIX, output(posture_fixture("hotfix_lines.txt")));
  EXPECT_EQ(json_text(run(h)),
            R"({"platform": "windows", "reboot_required": true, "recent_hotfixes": [)"
            R"({"id": "KB5034441", "description": "Security Update", "installed_on": "1/9/2024 12:00:00 AM"}, )"
            R"({"id": "KB5033375", "description": "Update", "installed_on": "12/12/2023 12:00:00 AM"}, )"
            R"({"id": "KB5032189", "description": "Security Update", "installed_on": "11/14/2023 12:00:00 AM"}]})");
  const auto calls = runner.calls();
  // Has to hold before calls is indexed, so it is an ASSERT. The checks after it also fix the
  // order: the reboot query first, then the hotfixes.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, REBOOT);
  EXPECT_EQ(calls[1].argv, HOTFIX);
  for (const auto& c : calls) {
    EXPECT_TRUE(c.awaited);  // started and awaited on the loop, not on the worker pool
    EXPECT_EQ(c.options.timeout, std::chrono::seconds(30));
    // Keeps a console window from appearing when the command is started on Windows.
    EXPECT_EQ(c.options.creation_flags, CREATE_NO_WINDOW_FLAG);
  }

  // The exit code of 1 and the standard error text do not matter here: the printed word still
  // gives false.
  runner.on(REBOOT, output("NO_REBOOT\r\n", 1, "ignored"));
  // Empty output is a valid answer and yields an empty array, not a missing key or an error.
  runner.on(HOTFIX, output(""));
  EXPECT_EQ(json_text(run(h)), R"({"platform": "windows", "reboot_required": false, "recent_hotfixes": []})");
}

TEST(CheckUpdates, WindowsStepsFailOnTheirOwn) {
  Host h = fake_host("Windows");
  ScriptedRunner& runner = fakes_of(h).runner;
  // The failed query leaves reboot_check_error in place of reboot_required, and the hotfix query
  // still runs and reports its entry.
  runner.fail(REBOOT, std::make_exception_ptr(TimeoutError("timed out after 30 seconds")));
  runner.on(HOTFIX, output("KB1|Update|today\n"));
  EXPECT_EQ(json_text(run(h)),
            R"({"platform": "windows", "reboot_check_error": "timed out after 30 seconds", )"
            R"("recent_hotfixes": [{"id": "KB1", "description": "Update", "installed_on": "today"}]})");

  runner.on(REBOOT, output("REBOOT_REQUIRED"));
  // One invalid byte rejects the hotfix output as a whole, so no partial list is returned. The
  // exact message is left open; it only has to be a string.
  runner.on(HOTFIX, output("KB\xff|x|y\n"));  // not UTF-8
  const json r = run(h);
  EXPECT_EQ(r["reboot_required"], true);
  ASSERT_TRUE(r["hotfix_check_error"].is_string()) << r;
  EXPECT_FALSE(r.contains("recent_hotfixes"));
  // Gathers the keys in the order they appear, which also shows that reboot_check_error from the
  // previous run is gone.
  EXPECT_EQ(std::vector<std::string>({"platform", "reboot_required", "hotfix_check_error"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : r.items()) keys.push_back(k);
              return keys;
            }());
}

TEST(CheckUpdates, MacosPendingUpdatesAndHistory) {
  Host h = fake_host("Darwin");
  ScriptedRunner& runner = fakes_of(h).runner;
  runner.on(LISTING, output(posture_fixture("softwareupdate_pending.txt")));
  runner.on(HISTORY, output(posture_fixture("softwareupdate_history.txt")));
  // One title with "Action: restart" is enough to set reboot_required for the whole report.
  // raw_message is null when updates were found, and history lines keep their inner spacing.
  EXPECT_EQ(json_text(run(h)),
            R"({"platform": "macos", "available_updates": [)"
            R"({"label": "Safari17.2VenturaAuto-17.2", "title": "Title: Safari, Version: 17.2, Size: 164360KiB, Recommended: NO,"}, )"
            R"({"label": "macOS Ventura 13.6.3-22G436", "title": "Title: macOS Ventura 13.6.3, Version: 13.6.3, Size: 1023876K, RECOMMENDED: YES, Action: restart,"}, )"
            R"({"label": "Command Line Tools for Xcode-15.1", "title": "Title: Command Line Tools for Xcode, Version: 15.1, Size: 751464KiB, Recommended: NO,"}], )"
            R"("update_count": 3, "reboot_required": true, "raw_message": null, "recent_installs": [)"
            R"({"raw": "macOS Ventura 13.6.3                               13.6.3     12/12/2023, 09:14:02"}, )"
            R"({"raw": "XProtectPlistConfigData                            2175       12/11/2023, 18:02:11"}, )"
            R"({"raw": "Gatekeeper Compatibility Data                      181        12/05/2023, 10:00:00"}, )"
            R"({"raw": "MRTConfigData                                      1.93       11/29/2023, 08:30:45"}, )"
            R"({"raw": "Safari                                             17.1       11/01/2023, 07:12:09"}]})");
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, LISTING);
  EXPECT_EQ(calls[0].options.timeout, std::chrono::seconds(30));
  EXPECT_EQ(calls[1].argv, HISTORY);
  // The history has half the listing's time limit. Unlike the Windows queries, the listing is not
  // awaited on the loop.
  EXPECT_EQ(calls[1].options.timeout, std::chrono::seconds(15));
  EXPECT_FALSE(calls[0].awaited);
}

TEST(CheckUpdates, MacosNothingPendingAndFailures) {
  Host h = fake_host("Darwin");
  ScriptedRunner& runner = fakes_of(h).runner;
  // softwareupdate says "No new software available." on its standard error.
  runner.on(LISTING, output(posture_fixture("softwareupdate_none_stdout.txt"), 0,
                            posture_fixture("softwareupdate_none_stderr.txt")));
  // A history timeout leaves no trace in the report: neither recent_installs nor an error key
  // appears.
  runner.fail(HISTORY, std::make_exception_ptr(TimeoutError("timed out after 15 seconds")));
  EXPECT_EQ(json_text(run(h)),
            R"({"platform": "macos", "available_updates": [], "update_count": 0, "reboot_required": false, )"
            R"("raw_message": "No new software available."})");

  // A title qualifies by "[restart]" too; only titles after a label count.
  const PendingUpdates p = parse_pending_updates(
      "Title: orphan [restart]\n* Label: A\n   Title: Thing [Restart]  \n* Label:\nTitle: after empty label\n");
  // Only label A survives. The orphan title has no label before it, and the empty label discards
  // the title that follows. "[Restart]" matches whatever its case, and the title is trimmed.
  EXPECT_EQ(json_text(p.available), R"([{"label": "A", "title": "Title: Thing [Restart]"}])");
  EXPECT_TRUE(p.reboot_required);
  // The first two lines of the history are its heading, so input with nothing more gives an empty
  // array.
  EXPECT_EQ(json_text(history_entries("only\nheader\n")), "[]");

  // A system_error puts the given name before the system's message, which is why softwareupdate
  // appears twice in the expected text. The platform is still reported, but no update fields are.
  runner.fail(LISTING, std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "softwareupdate")));
  EXPECT_EQ(json_text(run(h)),
            R"({"error": "softwareupdate failed: softwareupdate: No such file or directory", "platform": "macos"})");
}

TEST(CheckUpdates, OtherSystemsAreNotServed) {
  Host h = fake_host("FreeBSD");  // Linux has its own branch (test_check_updates_linux.cpp)
  // Unlike a macOS listing failure, this error object carries no platform key.
  EXPECT_EQ(run(h), json({{"error", "This tool does not support FreeBSD"}}));
}

}  // namespace vx_unit_check_updates
