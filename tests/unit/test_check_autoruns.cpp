/*
 * Exercises the autorun collector on Windows, macOS and an unsupported system without touching the
 * real machine's registry, folders or processes. A fake host supplies the system name,
 * environment, registry and a scripted command runner, while a temporary tree holds the folders
 * and cron files. Each collection test sets up those sources first, then runs the tool and
 * compares the JSON, often as text so that key order and escaping count too. The macOS tests call
 * the collector directly because they pass in their own set of paths. Between them the cases fix
 * which failures become an error entry, which are silent and which fail the whole request.
 */
#include <gtest/gtest.h>

#include <set>

#include "posture_support.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/registry.hpp"
#include "velarix_agent/tools/check_autoruns/check_autoruns.hpp"

namespace vx_unit_check_autoruns {

using namespace velarix;
using namespace velarix::tools;
using vx_test::output;
using vx_test::TempTree;

namespace {

constexpr const char* RUN = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* RUN_ONCE = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// The leading backslash lets this be appended straight to an environment value. On a POSIX machine
// a backslash is an ordinary file name character, so "appdata" + STARTUP is a single folder
// directly under the tree's root, not a nested path.
constexpr const char* STARTUP = "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
// The whole argument vector is the key: the runner is scripted with it and the recorded calls are
// compared to it, so a change to the tool's command line must be repeated here.
const std::vector<std::string> LOGIN_ITEMS = {
    "osascript", "-e", "tell application \"System Events\" to get the name of every login item"};
const std::vector<std::string> CRONTAB = {"crontab", "-l"};

// Lays the number out as a registry DWORD is stored, lowest byte first: 1 becomes 01 00 00 00, and
// 0x0102 becomes 02 01 00 00.
std::string dword(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Turns entries into a set so that they compare without regard to order, since a directory listing
// has no fixed one. Duplicates would collapse here, so the caller checks the entry count
// separately.
std::set<std::string> texts(const json& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(json_text(e));
  return out;
}

}  // namespace

// The nine entries are four HKCU Run values, one error for the denied HKLM Run, one HKLM RunOnce
// value and three startup items. A denied key costs one error entry and the later sources are
// still read; an absent key adds nothing.
TEST(CheckAutoruns, WindowsRegistryKeysAndStartupFolders) {
  TempTree tree;
  const std::string appdata = (tree.root() / "appdata").string();
  const std::string programdata = (tree.root() / "programdata").string();
  Host h = fake_host("Windows", {{"APPDATA", appdata}, {"ProgramData", programdata}});
  FakeRegistry& reg = fake_registry_of(h);
  const auto hkcu = RegistryHive::current_user, hklm = RegistryHive::local_machine;
  reg.set_string(hkcu, RUN, "OneDrive", "\"C:\\Users\\ann\\OneDrive.exe\" /background");
  // Reported with its reference unexpanded, as the expected command below shows.
  reg.set_string(hkcu, RUN, "Updater", "%LOCALAPPDATA%\\upd.exe", registry_type::EXPAND_SZ);
  reg.set_value(hkcu, RUN, "Flag", registry_type::DWORD, dword(1));
  // A MULTI_SZ value ends with an empty string, hence the two extra zero bytes. Its strings are
  // reported as one command joined by a newline.
  reg.set_value(hkcu, RUN, "Pair", registry_type::MULTI_SZ,
                FakeRegistry::utf16le("a.exe") + FakeRegistry::utf16le("b.exe") + std::string(2, '\0'));
  reg.deny(hklm, RUN);  // HKCU RunOnce is simply absent
  // 3021 characters in all; the expected text holds every one of them, so a truncated read fails
  // the test.
  const std::string long_command = "C:\\Setup\\" + std::string(3000, 'x') + ".exe /finish";
  reg.set_string(hklm, RUN_ONCE, "", long_command);  // the default value
  reg.set_string(hklm, RUN_ONCE, "Hidden", "never.exe");
  reg.key(hklm, RUN_ONCE).understate_sizes = true;
  // "Hidden" is therefore missing from the expected list, while the value already read stays and
  // no error entry is added for the break.
  reg.key(hklm, RUN_ONCE).enum_error_at = 1;  // index 1 fails: the enumeration ends there

  tree.file("appdata" + std::string(STARTUP) + "/Notes.lnk");
  tree.file("programdata" + std::string(STARTUP) + "/.hidden.ini");
  // A subfolder and a dot file in a startup folder are listed just like a shortcut.
  tree.dir("programdata" + std::string(STARTUP) + "/Tools");

  const json r = vx_test::run_tool(CHECK_AUTORUNS_TOOL, h);
  ASSERT_EQ(r["autoruns"].size(), 9u) << json_text(r);
  EXPECT_EQ(r["total_autoruns"], 9);
  EXPECT_EQ(json_text(json(std::vector<json>(r["autoruns"].begin(), r["autoruns"].begin() + 6))),
            R"([{"name": "OneDrive", "command": "\"C:\\Users\\ann\\OneDrive.exe\" /background", "location": "HKCU\\Run", "type": "registry"}, )"
            R"({"name": "Updater", "command": "%LOCALAPPDATA%\\upd.exe", "location": "HKCU\\Run", "type": "registry"}, )"
            R"({"name": "Flag", "command": "1", "location": "HKCU\\Run", "type": "registry"}, )"
            R"({"name": "Pair", "command": "a.exe\nb.exe", "location": "HKCU\\Run", "type": "registry"}, )"
            R"({"error": "Failed to read HKLM\\Run: [WinError 5] Access is denied"}, )"
            R"({"name": "", "command": ")" + std::string("C:\\\\Setup\\\\") + std::string(3000, 'x') +
                R"(.exe /finish", "location": "HKLM\\RunOnce", "type": "registry"}])");

  const std::string user_folder = appdata + STARTUP, common_folder = programdata + STARTUP;
  EXPECT_EQ(r["autoruns"][6], autorun_entry("Notes.lnk", user_folder + "\\Notes.lnk", user_folder,
                                            "startup_folder"));
  EXPECT_EQ(texts(json(std::vector<json>(r["autoruns"].begin() + 7, r["autoruns"].end()))),
            texts(json::array({autorun_entry(".hidden.ini", common_folder + "\\.hidden.ini",
                                             common_folder, "startup_folder"),
                               autorun_entry("Tools", common_folder + "\\Tools", common_folder,
                                             "startup_folder")})));
  EXPECT_TRUE(fakes_of(h).runner.calls().empty());  // no child process on Windows
}

// Unlike a denied registry key, which becomes one entry, a startup folder that can't be listed
// replaces the entire result: the error is the only key left.
TEST(CheckAutoruns, WindowsStartupListingFailureFailsTheRequest) {
  TempTree tree;
  // The Startup "folder" is a file: listing it fails, and the failure wrapper reports it.
  tree.file("appdata" + std::string(STARTUP), "not a folder");
  Host h = fake_host("Windows", {{"APPDATA", (tree.root() / "appdata").string()}});
  const json r = vx_test::run_wrapped(h, "check_autoruns");
  ASSERT_TRUE(r.contains("error")) << json_text(r);
  EXPECT_EQ(r.size(), 1u);
  // rfind with position 0 is a starts-with test. The rest of the message is left open because it
  // comes from the failed listing.
  EXPECT_EQ(r["error"].get<std::string>().rfind("Tool execution failed: ", 0), 0u) << r["error"];

  // Without the variables the folders are not there at all: nothing is listed.
  Host bare = fake_host("Windows");
  EXPECT_EQ(json_text(vx_test::run_tool(CHECK_AUTORUNS_TOOL, bare)),
            R"({"total_autoruns": 0, "autoruns": []})");
}

TEST(CheckAutoruns, ExpandsWindowsEnvironmentReferences) {
  Host h = fake_host("Windows", {{"APPDATA", "C:\\Users\\ann\\AppData\\Roaming"}});
  // A doubled percent sign gives one, and unknown or unclosed references stay as written. In the
  // fourth case "% %" uses up the sign before APPDATA, so the last one has no partner and nothing
  // is expanded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%APPDATA%\\x", "C:\\Users\\ann\\AppData\\Roaming\\x"},
      {"%NOPE%\\x", "%NOPE%\\x"},
      {"100%% sure", "100% sure"},
      {"50% %APPDATA%", "50% %APPDATA%"},  // "% %" is the reference here, and unknown
      {"end %APPDATA", "end %APPDATA"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expand_windows_env(h, in), want) << in;
}

// The twelve entries come in a fixed order: three launch plists, four login items, two user
// crontab lines, two from etc/crontab and one from etc/cron.d.
TEST(CheckAutoruns, MacosFoldersLoginItemsAndCron) {
  TempTree tree;
  const std::filesystem::path home = tree.dir("home");
  Host h = fake_host("Darwin", {}, home);
  DarwinAutorunPlaces places = DarwinAutorunPlaces::of(h);
  EXPECT_EQ(places.user_agents, home / "Library/LaunchAgents");
  EXPECT_EQ(places.system_daemons, "/System/Library/LaunchDaemons");
  EXPECT_EQ(places.etc_cron_d, "/etc/cron.d");
  // The defaults for system folders are absolute paths on the real machine, so they are redirected
  // into the tree before collecting. The user agents folder needs no change, as the home already
  // lies in the tree.
  places.library_agents = tree.root() / "Library/LaunchAgents";  // not created: skipped
  places.library_daemons = tree.root() / "Library/LaunchDaemons";
  places.system_agents = tree.root() / "System/Library/LaunchAgents";
  places.system_daemons = tree.dir("System/Library/LaunchDaemons");
  places.etc_crontab = tree.root() / "etc/crontab";
  places.etc_cron_d = tree.root() / "etc/cron.d";

  // Only visible .plist files directly in a folder count, so the hidden, .txt, nested and
  // "com.apple.noplist" files yield nothing. Just the last extension is dropped from the name,
  // which keeps "org.example.helper.v2" whole.
  tree.file("home/Library/LaunchAgents/com.example.sync.plist");
  tree.file("home/Library/LaunchAgents/.hidden.plist");
  tree.file("home/Library/LaunchAgents/notes.txt");
  tree.file("home/Library/LaunchAgents/nested/deep.plist");
  tree.file("Library/LaunchDaemons/org.example.helper.v2.plist");
  tree.file("System/Library/LaunchDaemons/com.apple.mdworker.plist");
  tree.file("System/Library/LaunchDaemons/com.apple.noplist");
  // Blank and comment lines are skipped and outer spaces trimmed, but the SHELL= assignment is
  // reported as an entry.
  tree.file("etc/crontab", "# system crontab\nSHELL=/bin/sh\n\n  17 * * * * root cd / && run-parts --report /etc/cron.hourly  \n");
  // The two bytes that are not valid UTF-8 vanish from the expected command, whereas a bad byte in
  // the user crontab becomes a replacement character.
  tree.file("etc/cron.d/backup", "#comment\n30 2 * * * root /usr/local/bin/backup \xff\xfe--all\n");
  tree.dir("etc/cron.d/sub");
  tree.file("etc/cron.d/sub/ignored", "* * * * * root nope\n");

  ScriptedRunner& runner = fakes_of(h).runner;
  runner.on(LOGIN_ITEMS, output("Dropbox, Slack, Backup, Restore Helper\n"));
  const std::string long_line = "*/5 * * * * /Users/ann/bin/sync-everything --verbose --target /Volumes/Backup";
  runner.on(CRONTAB, output("# m h dom mon dow command\n\n   " + long_line + "\n@reboot ~/start.sh\n"));

  const json r = CheckAutorunsTool::_collect_macos(h, places);
  const json& a = r["autoruns"];
  ASSERT_EQ(r["total_autoruns"], a.size());
  ASSERT_EQ(a.size(), 12u) << json_text(r);
  const std::string user_folder = (home / "Library/LaunchAgents").string();
  EXPECT_EQ(json_text(a[0]), R"({"name": "com.example.sync", "command": ")" + user_folder +
                                 R"(/com.example.sync.plist", "location": ")" + user_folder +
                                 R"(", "type": "user_launchagent", "is_apple": false})");
  EXPECT_EQ(a[1]["name"], "org.example.helper.v2");
  EXPECT_EQ(a[1]["type"], "system_launchdaemon");
  EXPECT_EQ(a[1]["is_apple"], false);
  EXPECT_EQ(a[2]["name"], "com.apple.mdworker");
  EXPECT_EQ(a[2]["type"], "apple_launchdaemon");
  EXPECT_EQ(a[2]["is_apple"], true);
  EXPECT_EQ(a[2]["location"], places.system_daemons.string());
  // "Backup, Restore Helper" is one item whose name holds ", ": it comes out as two.
  EXPECT_EQ(json_text(a[3]), R"x({"name": "Dropbox", "command": "Dropbox", "location": "Login Items (System Events)", "type": "login_item"})x");
  EXPECT_EQ(a[5]["name"], "Backup");
  EXPECT_EQ(a[6]["name"], "Restore Helper");
  // The name is cut to the first 60 characters of the line; the command keeps it all.
  EXPECT_EQ(json_text(a[7]), R"({"name": ")" + long_line.substr(0, 60) + R"(", "command": ")" + long_line +
                                 R"(", "location": "user crontab", "type": "cron"})");
  EXPECT_EQ(a[8]["command"], "@reboot ~/start.sh");
  const std::string crontab = places.etc_crontab.string();
  EXPECT_EQ(json_text(a[9]), R"({"name": "crontab", "command": "SHELL=/bin/sh", "location": ")" + crontab +
                                 R"(", "type": "system_cron"})");
  EXPECT_EQ(a[10]["command"], "17 * * * * root cd / && run-parts --report /etc/cron.hourly");
  EXPECT_EQ(json_text(a[11]), R"({"name": "backup", "command": "30 2 * * * root /usr/local/bin/backup --all", "location": ")" +
                                  (places.etc_cron_d / "backup").string() + R"(", "type": "system_cron"})");

  // Each child asserted with its argv and time limit, in this order.
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, LOGIN_ITEMS);
  EXPECT_EQ(calls[0].options.timeout, std::chrono::seconds(10));
  EXPECT_EQ(calls[1].argv, CRONTAB);
  EXPECT_EQ(calls[1].options.timeout, std::chrono::seconds(5));
  EXPECT_EQ(calls[1].options.creation_flags, 0u);
}

TEST(CheckAutoruns, MacosFailingStepsContributeNothing) {
  TempTree tree;
  Host h = fake_host("Darwin", {}, tree.root() / "no-home");
  // None of the five launch folders nor the crontab file exists, and cron.d exists but is empty,
  // so only the two commands could contribute entries.
  DarwinAutorunPlaces places{tree.root() / "a", tree.root() / "b", tree.root() / "c",
                             tree.root() / "d", tree.root() / "e", tree.root() / "crontab",
                             tree.dir("cron.d")};
  ScriptedRunner& runner = fakes_of(h).runner;
  // The exception from a timed-out command must not escape the collector; the crontab step's
  // non-zero exit is likewise treated as no entries.
  runner.fail(LOGIN_ITEMS, std::make_exception_ptr(TimeoutError("timed out after 10 seconds")));
  runner.on(CRONTAB, output("", 1, "crontab: no crontab for ann\n"));
  EXPECT_EQ(json_text(CheckAutorunsTool::_collect_macos(h, places)), R"({"total_autoruns": 0, "autoruns": []})");

  // Login items that answer with an error status or nothing at all give nothing either.
  runner.on(LOGIN_ITEMS, output("Dropbox\n", 1));
  EXPECT_EQ(CheckAutorunsTool::_collect_macos(h, places)["total_autoruns"], 0);
  // Whitespace alone must give no entry, not one with an empty name.
  runner.on(LOGIN_ITEMS, output("  \n"));
  EXPECT_EQ(CheckAutorunsTool::_collect_macos(h, places)["total_autoruns"], 0);
}

TEST(CheckAutoruns, MacosUserCrontabWithABadByteKeepsItsEntries) {
  TempTree tree;
  Host h = fake_host("Darwin", {}, tree.root() / "no-home");
  DarwinAutorunPlaces places{tree.root() / "a", tree.root() / "b", tree.root() / "c",
                             tree.root() / "d", tree.root() / "e", tree.root() / "crontab",
                             tree.dir("cron.d")};
  ScriptedRunner& runner = fakes_of(h).runner;
  // A failed login item step adds nothing, so the crontab lines start at index 0.
  runner.on(LOGIN_ITEMS, output("", 1));
  // The byte e9 followed by "." is not valid UTF-8. It becomes U+FFFD, written ef bf bd in the
  // expected text, and the carriage return is stripped from the line end.
  runner.on(CRONTAB, output("0 1 * * * /Users/ann/caf\xe9.sh\r\n@hourly /Users/ann/ok.sh\n"));
  const json a = CheckAutorunsTool::_collect_macos(h, places)["autoruns"];
  ASSERT_EQ(a.size(), 2u) << json_text(a);
  EXPECT_EQ(a[0]["command"], "0 1 * * * /Users/ann/caf\xef\xbf\xbd.sh");
  EXPECT_EQ(a[1]["command"], "@hourly /Users/ann/ok.sh");
}

// The answer still carries an empty autoruns array beside the error, but no total, and no command
// is run.
TEST(CheckAutoruns, OtherSystemsAreNotServed) {
  Host h = fake_host("FreeBSD");
  EXPECT_EQ(json_text(vx_test::run_tool(CHECK_AUTORUNS_TOOL, h)),
            R"({"error": "This tool does not support FreeBSD", "autoruns": []})");
  EXPECT_TRUE(fakes_of(h).runner.calls().empty());
}

}  // namespace vx_unit_check_autoruns
