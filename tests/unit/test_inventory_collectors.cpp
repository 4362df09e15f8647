// The Windows and macOS collectors through a fake Host (scripted runner, fixture outputs),
// the hardware-profile cache, and malformed outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "velarix_agent/inventory/hardware.hpp"
#include "velarix_agent/inventory/kelvo_id.hpp"
#include "velarix_agent/inventory/protection.hpp"
#include "velarix_agent/json_text.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_inventory_collectors {

namespace fs = std::filesystem;
using namespace velarix::inventory;
using velarix::fakes_of;
using velarix::Host;
using velarix::fake_host;
using velarix::json;
using velarix::json_text;
using velarix::RunResult;
using velarix::ScriptedRunner;
using velarix::TimeoutError;

namespace {

// Opened in binary so that bytes which are not valid UTF-8 and line ends arrive unchanged. A name
// that does not exist gives an empty string and no error, so names here must be kept in step with
// the folder.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/inventory/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult out(std::string stdout_bytes, int code = 0) {
  RunResult r;
  r.exit_code = code;
  r.stdout_bytes = std::move(stdout_bytes);
  return r;
}

// Replies are scripted for a whole argument list, so these constants must equal what the
// collectors pass, word for word and in order.
const ScriptedRunner::Argv WIN_HW = {"powershell", "-NoProfile", "-Command",
                                     WINDOWS_HARDWARE_SCRIPT};
const ScriptedRunner::Argv MAC_HW = {"system_profiler", "-json", "SPHardwareDataType",
                                     "SPPowerDataType"};
const ScriptedRunner::Argv WIN_DEFENDER = {"powershell", "-NoProfile", "-Command",
                                           DEFENDER_STATUS_COMMAND};
const ScriptedRunner::Argv SPCTL = {"spctl", "--status"};
const ScriptedRunner::Argv FIREWALL = {SOCKETFILTERFW, "--getglobalstate"};

// The malformed outputs every JSON-reading collector must survive.
std::vector<std::pair<std::string, RunResult>> malformed_outputs() {
  // The huge reply has 8,388,608 letters and no closing quote, so it is also cut-off JSON. The
  // last one is a good reply with exit code 1: only the exit code can reject it.
  return {
      {"truncated", out(fixture("truncated.json"))},
      {"number", out(fixture("number.json"))},
      {"non-UTF-8", out(fixture("non_utf8.json"))},
      {"empty", out(fixture("empty.txt"))},
      {"blank", out(" \r\n ")},
      {"huge", out("{\"Manufacturer\": \"" + std::string(8u << 20, 'A'))},
      {"exit 1", out(fixture("windows_hardware.json"), 1)},
  };
}

// The profile cache outlives a single test. Resetting it before and after keeps a profile found by
// one test from answering for another, whatever order they run in.
class HardwareCache : public ::testing::Test {
 protected:
  void SetUp() override { _reset_hardware_profile_cache(); }
  void TearDown() override { _reset_hardware_profile_cache(); }
};

}  // namespace

TEST(WindowsHardwareScript, ExactText) {
  // The script is the interface with PowerShell: keep it byte for byte.
  const std::string s = WINDOWS_HARDWARE_SCRIPT;
  EXPECT_EQ(s.rfind("$ErrorActionPreference='SilentlyContinue';$cs=Get-CimInstance", 0), 0u);
  EXPECT_NE(s.find("('vx_bat_'+[guid]::NewGuid().ToString('N')+'.xml')"), std::string::npos);
  EXPECT_NE(s.find("Remove-Item $f -Force};[PSCustomObject]@{Manufacturer=$cs.Manufacturer;"),
            std::string::npos);
  // The checks above cover only pieces of the script. The length catches text added or lost
  // between them, so a deliberate change to the script must update this number too.
  EXPECT_EQ(s.size(), 624u);
}

TEST_F(HardwareCache, WindowsProfileFromFixtureThenCached) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  runner.on(WIN_HW, out(fixture("windows_hardware.json")));
  // Comparing text and not JSON values also fixes the order of the keys and the form of the
  // numbers. Health is 51300 / 57000 = 0.9, written 90.0, while the capacities stay whole.
  const char* expected =
      R"({"manufacturer": "LENOVO", "model": "20XWCTO1WW", "serial_number": "PF2ABCDE", )"
      R"("battery": {"health_percent": 90.0, "design_capacity": 57000, "full_charge_capacity": 51300, )"
      R"("capacity_unit": "mWh", "cycle_count": 123}, "is_virtual": false})";
  EXPECT_EQ(json_text(_get_hardware_profile(h)), expected);
  // ASSERT, not EXPECT, because the next lines read the first call and must not run without one.
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].options.timeout, std::chrono::seconds(30));
  EXPECT_EQ(runner.calls()[0].options.creation_flags, velarix::CREATE_NO_WINDOW_FLAG);
  // A success is never repeated, even when the machine would now answer differently.
  runner.on(WIN_HW, out(R"({"Manufacturer":"Other"})"));
  EXPECT_EQ(json_text(_get_hardware_profile(h)), expected);
  // Still one call: the second answer came from the cache without asking the runner.
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST_F(HardwareCache, FailuresAndEmptyProfilesAreNotCached) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  // The runner throws here. The collector has to turn that into an empty profile and not let the
  // exception out.
  runner.fail(WIN_HW, std::make_exception_ptr(TimeoutError("timed out after 30 s")));
  EXPECT_EQ(_get_hardware_profile(h), json::object());
  // Placeholders only: nothing survives, nothing is cached.
  runner.on(WIN_HW, out(fixture("windows_hardware_desktop_placeholders.json")));
  EXPECT_EQ(_get_hardware_profile(h), json::object());
  // All these run in one test without a reset: if a bad result were cached, the later calls would
  // no longer reach the runner and the count below would fall short.
  for (auto& [name, result] : malformed_outputs()) {
    runner.on(WIN_HW, result);
    EXPECT_EQ(_get_hardware_profile(h), json::object()) << name;
  }
  // One timeout, one reply of placeholders and the seven malformed outputs make 9 calls, so each
  // failure was followed by a fresh attempt.
  EXPECT_EQ(runner.calls().size(), 2 + malformed_outputs().size());
  // A later success is cached.
  runner.on(WIN_HW, out(R"({"Manufacturer":"QEMU","Model":"Standard PC"})"));
  // "QEMU" sets the flag. The serial number, absent from the reply, is left out of the profile and
  // not shown as null.
  EXPECT_EQ(json_text(_get_hardware_profile(h)),
            R"({"manufacturer": "QEMU", "model": "Standard PC", "is_virtual": true})");
  // The runner would now fail, so a profile that still names QEMU can only come from the cache.
  runner.fail(WIN_HW, std::make_exception_ptr(TimeoutError("x")));
  EXPECT_EQ(_get_hardware_profile(h)["manufacturer"], "QEMU");
}

TEST_F(HardwareCache, BatteryOnlyProfileStillGetsTheFlag) {
  Host h = fake_host("Windows");
  // "Default string" is a placeholder and is cleaned away, so no identity is left. The cycle count
  // alone still makes a profile, and with no maker or model to judge by, the flag is false.
  fakes_of(h).runner.on(WIN_HW, out(R"({"Manufacturer":"Default string","CycleCount":7})"));
  EXPECT_EQ(json_text(_get_hardware_profile(h)),
            R"({"battery": {"cycle_count": 7}, "is_virtual": false})");
}

TEST_F(HardwareCache, MacosProfileFromSystemProfiler) {
  Host h = fake_host("Darwin");
  auto& runner = fakes_of(h).runner;
  // The bad replies can come first because failures are not cached on macOS either; otherwise the
  // good reply below would not be asked for.
  for (auto& [name, result] : malformed_outputs()) {
    runner.on(MAC_HW, result);
    EXPECT_EQ(_get_hardware_profile(h), json::object()) << name;
  }
  runner.on(MAC_HW, out(fixture("system_profiler.json")));
  // The J in the raw string delimiters is needed: the model ends in a bracket followed by a quote,
  // which would close a plain raw string.
  EXPECT_EQ(json_text(_get_hardware_profile(h)),
            R"J({"manufacturer": "Apple", "model": "MacBook Air (Mac14,2)", "serial_number": "C02XYZ12ABCD", )J"
            R"J("battery": {"health_percent": 87.0, "cycle_count": 212, "condition": "Good"}, "is_virtual": false})J");
}

TEST_F(HardwareCache, OtherSystemsGiveNothing) {
  Host h = fake_host("FreeBSD");
  EXPECT_EQ(_get_hardware_profile(h), json::object());
  // The empty profile must come from not asking at all, not from a command that failed.
  EXPECT_TRUE(fakes_of(h).runner.calls().empty());
}

TEST(DefenderStatus, WindowsReplies) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  runner.on(WIN_DEFENDER, out(fixture("defender_status.json")));
  EXPECT_EQ(json_text(_get_defender_status(h)),
            R"({"antivirus_enabled": true, "realtime_protection": false, )"
            R"("signatures_updated": "2026-12-14T08:15:30", "last_quick_scan": ""})");
  // This query has its own, shorter limit: 10 s against 30 s for the hardware script.
  EXPECT_EQ(runner.calls()[0].options.timeout, std::chrono::seconds(10));

  for (auto& [name, result] : malformed_outputs()) {
    runner.on(WIN_DEFENDER, result);
    // Having no status is null here, where the hardware profile gives an empty object.
    EXPECT_TRUE(_get_defender_status(h).is_null()) << name;
  }
  runner.fail(WIN_DEFENDER, std::make_exception_ptr(TimeoutError("timed out")));
  EXPECT_TRUE(_get_defender_status(h).is_null());
  // Well-formed JSON with exit code 0, but not an object, so it gives no status either.
  runner.on(WIN_DEFENDER, out("[]"));
  EXPECT_TRUE(_get_defender_status(h).is_null());
}

TEST(DefenderStatus, MacosProbes) {
  const std::string plist = std::string(VX_FIXTURES_DIR) + "/inventory/xprotect_info.bin.plist";
  const std::string missing = "/nonexistent/Info.plist";
  struct Case {
    const char* name;
    std::optional<std::string> spctl, firewall;  // nullopt: the probe fails to start
    std::string plist;
    const char* expected;
  };
  // Each field has its own probe, and one that gives no answer leaves only its own field null.
  // When all three give nothing, the whole status is null. The byte \xff is not UTF-8, so that
  // output is dropped although it contains "enabled". Letter case does not matter.
  const Case cases[] = {
      {"typical", "assessments enabled\n", "Firewall is disabled. (State = 0)\n", plist,
       R"({"antivirus_enabled": true, "realtime_protection": false, "signatures_updated": "5285"})"},
      {"upper case", "Assessments Disabled\n", "Firewall is ENABLED. (State = 1)\n", missing,
       R"({"antivirus_enabled": false, "realtime_protection": true, "signatures_updated": null})"},
      // "enabled" is looked for first.
      {"both words", "", "enabled, formerly disabled", missing,
       R"({"antivirus_enabled": null, "realtime_protection": true, "signatures_updated": null})"},
      {"neither word", std::nullopt, "Firewall state unknown", plist,
       R"({"antivirus_enabled": null, "realtime_protection": null, "signatures_updated": "5285"})"},
      {"undecodable", "assessments enabled \xff", std::nullopt, missing, "null"},
      {"nothing", std::nullopt, std::nullopt, missing, "null"},
  };
  for (const auto& c : cases) {
    // A new host for each case, so that a reply scripted for an earlier one cannot answer for a
    // probe meant to fail.
    Host h = fake_host("Darwin");
    auto& runner = fakes_of(h).runner;
    if (c.spctl) runner.on(SPCTL, out(*c.spctl, 3));  // the exit status is not examined
    if (c.firewall) runner.on(FIREWALL, out(*c.firewall));
    EXPECT_EQ(json_text(_get_defender_status_macos(h, c.plist)), c.expected) << c.name;
  }
  Host linux_host = fake_host("Linux");
  EXPECT_TRUE(_get_defender_status(linux_host).is_null());
  EXPECT_TRUE(fakes_of(linux_host).runner.calls().empty());
}

TEST(KelvoIdMacos, UsersAndExecutable) {
  // The process id keeps runs at the same time apart, and the removal that follows clears what an
  // earlier run with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("vx_kid_mac_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path users = root / "Users", exe = root / "Velarix";
  const std::string bundle = "com.velarix.desktop";
  // "Shared" and ".localized" get the application's folder as well, so only their names can rule
  // them out.
  for (const char* u : {"Shared", ".localized", "alice", "bob", "carol", "dave"})
    fs::create_directories(users / u / "Library" / "Preferences" / bundle);
  fs::create_directories(users / "erin" / "Library" / "Preferences");  // no Desktop folder

  Host h = fake_host("Darwin");
  auto& runner = fakes_of(h).runner;
  auto argv = [&](const char* user) {
    return ScriptedRunner::Argv{"sudo", "-u", user, exe.string(), "--get-id"};
  };
  // No executable: nobody is asked.
  EXPECT_EQ(_get_kelvo_id_macos(h, users, exe, bundle), std::nullopt);
  EXPECT_TRUE(runner.calls().empty());

  // Written only now because the call above needs the file to be missing. Its contents do not
  // matter: the runner is scripted and does not start it.
  std::ofstream(exe) << "#!/bin/sh\n";
  // Three users fail in different ways: an exit code of 1 despite a good number, a timeout, and
  // text that is not a number. Only dave gives an id, so the result is the same in whatever order
  // the folders are listed.
  runner.on(argv("alice"), out("123456789\n", 1));  // printed, but failed
  runner.fail(argv("bob"), std::make_exception_ptr(TimeoutError("timed out after 5 s")));
  runner.on(argv("carol"), out("abc\n"));
  runner.on(argv("dave"), out(" 987654321 \n"));
  EXPECT_EQ(_get_kelvo_id_macos(h, users, exe, bundle), "987654321");
  // How many of the others are asked depends on the listing order, since the search may reach dave
  // first. The checks therefore cover only those who must not be asked, and dave.
  std::set<std::string> asked;
  for (const auto& c : runner.calls()) {
    // Index 2 is the user name, after "sudo" and "-u".
    asked.insert(c.argv.at(2));
    EXPECT_EQ(c.options.timeout, std::chrono::seconds(5));
  }
  EXPECT_EQ(asked.count("Shared") + asked.count(".localized") + asked.count("erin"), 0u);
  EXPECT_EQ(asked.count("dave"), 1u);

  // A listing that fails gives nothing.
  EXPECT_EQ(_get_kelvo_id_macos(h, root / "NoUsers", exe, bundle), std::nullopt);
  fs::remove_all(root);

  // Other systems: nothing, without a look.
  Host l = fake_host("Linux");
  EXPECT_EQ(_get_kelvo_id(l), std::nullopt);
}

}  // namespace vx_unit_inventory_collectors
