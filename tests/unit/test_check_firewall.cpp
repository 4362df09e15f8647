/*
 * These tests run the firewall tool on a fake host whose scripted runner holds one prepared
 * answer, or one failure, per argument vector. Each test scripts its commands first, runs the
 * tool, then compares the returned JSON and often the recorded calls as well. Answers stay in
 * place between runs of one test, so later steps replace only the command they are about. The
 * platform name given to the fake host decides whether the netsh and PowerShell path, the macOS
 * path or the refusal is exercised.
 */
#include <gtest/gtest.h>

#include "posture_support.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_firewall/check_firewall.hpp"

namespace vx_unit_check_firewall {

using namespace velarix;
using namespace velarix::tools;
using vx_test::output;
using vx_test::posture_fixture;

namespace {

// Serves both as the key an answer is scripted under and as the argument vector expected in the
// call log. The argument is netsh's own keyword, such as "domainprofile", while the result uses
// the shorter key "domain".
std::vector<std::string> netsh(const std::string& profile) {
  return {"netsh", "advfirewall", "show", profile, "state"};
}
// Compared word for word with the command the tool issues, so a change to the tool's query or to
// its limit of 50 rules has to be made here too.
const std::vector<std::string> RULES = {
    "powershell", "-Command",
    "Get-NetFirewallRule -Direction Inbound -Enabled True -Action Allow | Select-Object -First 50 "
    "DisplayName, Profile, Protocol, LocalPort, RemoteAddress | ConvertTo-Json -Depth 2"};
const std::string FW = "/usr/libexec/ApplicationFirewall/socketfilterfw";

// With the default empty object the rules are listed; leaving them out takes an explicit
// show_rules.
json run(Host& h, json params = json::object()) {
  return vx_test::run_tool(CHECK_FIREWALL_TOOL, h, std::move(params));
}

// Baseline of one profile on and two off, the public one answering in Spanish. Tests adjust it by
// scripting the same argument vector again, which replaces the earlier answer.
Host windows_machine() {
  Host h = fake_host("Windows");
  ScriptedRunner& runner = fakes_of(h).runner;
  runner.on(netsh("domainprofile"), output(posture_fixture("netsh_domain_on_en.txt")));
  runner.on(netsh("privateprofile"), output(posture_fixture("netsh_private_off_en.txt")));
  runner.on(netsh("publicprofile"), output(posture_fixture("netsh_public_off_es.txt")));
  runner.on(RULES, output(posture_fixture("firewall_rules_array.json")));
  return h;
}

}  // namespace

TEST(CheckFirewall, OnIsAWholeWord) {
  // Bare one-line texts are judged as well as full listings with a dashed rule, in either letter
  // case and with a tab or a full stop next to the word. The literal is split before "BLICO"
  // because a hex escape takes every hex digit that follows: unsplit, the B would be read as part
  // of \x9a.
  const std::vector<std::pair<std::string, bool>> cases = {
      {posture_fixture("netsh_domain_on_en.txt"), true},
      {posture_fixture("netsh_private_off_en.txt"), false},
      // A substring test would answer yes to both of these.
      {"CONFIGURACI\xc3\x93N DE PERFIL P\xc3\x9a" "BLICO:\r\nEstado    Desactivado\r\n", false},
      {"The requested OPERATION requires elevation (Run as administrator).", false},
      {"State\tOn\r\n", true},
      {"State ON.", true},
      {"State ONE", false},
      {"", false},
      // The value under the dashes, in the display language of the machine.
      {"Configuraci\xc3\xb3n de perfil de dominio:\r\n-------------------------------\r\n"
       "Estado                                ACTIVADO\r\nAceptar.\r\n", true},
      {"Dom\xc3\xa4nenprofil-Einstellungen:\r\n----------------------\r\nStatus    EIN\r\nOK.\r\n", true},
      {"Param\xc3\xa8tres du profil de domaine\xc2\xa0:\r\n---------------\r\n\xc3\x89tat    Activ\xc3\xa9\r\nOk.\r\n", true},
      {"Domain Profile Settings:\r\n-------------\r\nState    OFF\r\nOk.\r\n", false},
      // An "ON" further down (an English word in the help text) is not the state.
      {"Domain Profile Settings:\r\n-------------\r\nState    OFF\r\nTurn it ON with netsh.\r\n", false},
  };
  for (const auto& [out, on] : cases) EXPECT_EQ(netsh_state_on(out), on) << out;
}

TEST(CheckFirewall, WindowsProfilesAndRules) {
  Host h = windows_machine();
  const json r = run(h);
  EXPECT_EQ(json_text(r),
            R"({"platform": "windows", "profiles": {)"
            R"("domain": {"enabled": true, "raw": "Domain Profile Settings: \n----------------------------------------------------------------------\nState                                 ON\nOk."}, )"
            R"("private": {"enabled": false, "raw": "Private Profile Settings: \n----------------------------------------------------------------------\nState                                 OFF\nOk."}, )"
            R"("public": {"enabled": false, "raw": "Configuraci\u00f3n de perfil p\u00fablico:\n----------------------------------------------------------------------\nEstado                                Desactivado\nAceptar."}}, )"
            R"("all_profiles_enabled": false, "inbound_allow_rules": [)"
            R"x({"name": "Remote Desktop - User Mode (TCP-In)", "profile": "2", "protocol": "", "local_port": "", "remote_address": ""}, )x"
            R"x({"name": "Core Networking - DHCP (DHCP-In)", "profile": "Any", "protocol": "UDP", "local_port": "68", "remote_address": "[\"10.0.0.1\", \"10.0.0.2\"]"}, )x"
            R"({"name": "", "profile": "0", "protocol": "", "local_port": "", "remote_address": ""}], "total_rules": 3})");
  const auto calls = fakes_of(h).runner.calls();
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::vector<std::string>> argvs = {netsh("domainprofile"), netsh("privateprofile"),
                                                       netsh("publicprofile"), RULES};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].argv, argvs[i]);
    // Indexes 0 to 2 are the profile queries with 10 seconds each; index 3 is the slower rule
    // listing with 30.
    EXPECT_EQ(calls[i].options.timeout, std::chrono::seconds(i < 3 ? 10 : 30));
    EXPECT_EQ(calls[i].options.creation_flags, CREATE_NO_WINDOW_FLAG);
    EXPECT_FALSE(calls[i].awaited);
  }
}

TEST(CheckFirewall, WindowsFailuresAndRuleForms) {
  Host h = windows_machine();
  ScriptedRunner& runner = fakes_of(h).runner;
  // The domain text is reused for the other two profiles: only the state in it counts, not the
  // profile named in its heading.
  runner.on(netsh("privateprofile"), output(posture_fixture("netsh_domain_on_en.txt")));
  runner.on(netsh("publicprofile"), output(posture_fixture("netsh_domain_on_en.txt")));
  // ConvertTo-Json writes a lone object instead of an array when there is a single rule; the tool
  // must still return a list of one.
  runner.on(RULES, output(posture_fixture("firewall_rules_single.json")));
  json r = run(h);
  EXPECT_EQ(r["all_profiles_enabled"], true);
  EXPECT_EQ(json_text(r["inbound_allow_rules"]),
            R"x([{"name": "File and Printer Sharing (Echo Request - ICMPv4-In)", "profile": "4", "protocol": "ICMPv4", "local_port": "", "remote_address": "LocalSubnet"}])x");
  EXPECT_EQ(r["total_rules"], 1);

  // One profile timing out: null with the reason, and not all enabled.
  runner.fail(netsh("privateprofile"), std::make_exception_ptr(TimeoutError("timed out after 10 seconds")));
  r = run(h, {{"show_rules", false}});
  EXPECT_EQ(json_text(r["profiles"]["private"]), R"({"enabled": null, "error": "timed out after 10 seconds"})");
  // The public profile is queried after the private one, so its answer shows that a time-out does
  // not stop the remaining queries.
  EXPECT_EQ(r["profiles"]["public"]["enabled"], true);
  EXPECT_EQ(r["all_profiles_enabled"], false);
  EXPECT_EQ(r["inbound_allow_rules"], json::array());
  EXPECT_EQ(r["total_rules"], 0);
  EXPECT_EQ(runner.calls().back().argv, netsh("publicprofile"));  // no rule listing

  // Nothing usable to list gives an empty list and a total of 0, not an error entry.
  const std::vector<std::pair<velarix::RunResult, std::string>> cases = {
      {output("", 0), "[]"},
      {output("  \r\n", 0), "[]"},
      {output("[{\"DisplayName\": \"x\"}]", 1), "[]"},  // an error status lists nothing
      {output("null", 0), "[]"},
  };
  for (const auto& [result, want] : cases) {
    runner.on(RULES, result);
    r = run(h, {{"show_rules", 1}});
    EXPECT_EQ(json_text(r["inbound_allow_rules"]), want) << result.stdout_bytes;
    EXPECT_EQ(r["total_rules"], 0);
  }
  // Output that is not JSON, an element that is not an object, a time-out: one error entry.
  for (auto result : {output("{\"DisplayName\": ", 0), output("[{\"DisplayName\": \"x\"}, 7]", 0)}) {
    runner.on(RULES, result);
    r = run(h, {{"show_rules", true}});
    // In the second case the valid rule "x" is dropped along with the stray 7: one bad element
    // turns the whole listing into a single error entry. That entry is counted, so total_rules is
    // 1 although no rule was read.
    ASSERT_EQ(r["inbound_allow_rules"].size(), 1u) << result.stdout_bytes;
    EXPECT_EQ(r["inbound_allow_rules"][0].size(), 1u);
    EXPECT_TRUE(r["inbound_allow_rules"][0]["error"].is_string());
    EXPECT_EQ(r["total_rules"], 1);
  }
  runner.fail(RULES, std::make_exception_ptr(TimeoutError("timed out after 30 seconds")));
  EXPECT_EQ(json_text(run(h)["inbound_allow_rules"]), R"([{"error": "timed out after 30 seconds"}])");
}

TEST(CheckFirewall, MacosApplicationFirewall) {
  Host h = fake_host("Darwin");
  ScriptedRunner& runner = fakes_of(h).runner;
  runner.on({FW, "--getglobalstate"}, output("Firewall is enabled. (State = 1) \n"));
  runner.on({FW, "--getstealthmode"}, output("Firewall stealth mode is on \n"));
  runner.on({FW, "--getblockall"}, output("Firewall has block all state set to disabled. \n"));
  // The what() text of a system_error joins the given name and the message for ENOENT; the tool
  // puts "error: " in front and keeps the answers of the other queries.
  runner.fail({FW, "--getloggingmode"}, std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "socketfilterfw")));
  runner.on({FW, "--listapps"}, output(posture_fixture("socketfilterfw_listapps.txt")));

  json r = run(h);
  // Command output is trimmed, all_profiles_enabled follows the one global state, and an app with
  // an empty action is still listed and counted.
  EXPECT_EQ(json_text(r),
            R"x({"platform": "macos", "global_state": "Firewall is enabled. (State = 1)", "enabled": true, )x"
            R"("stealth_mode": "Firewall stealth mode is on", "block_all": "Firewall has block all state set to disabled.", )"
            R"("logging": "error: socketfilterfw: No such file or directory", "all_profiles_enabled": true, )"
            R"("inbound_allow_rules": [{"app": "/Applications/Zoom.app", "action": "Allow incoming connections"}, )"
            R"({"app": "/usr/local/bin/node", "action": ""}, )"
            R"({"app": "/Applications/Spotify.app", "action": "Block incoming connections"}], "total_rules": 3})");
  std::vector<std::vector<std::string>> argvs;
  for (const auto& c : runner.calls()) {
    argvs.push_back(c.argv);
    EXPECT_EQ(c.options.timeout, std::chrono::seconds(10));
  }
  EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{{FW, "--getglobalstate"}, {FW, "--getstealthmode"},
                                                           {FW, "--getblockall"}, {FW, "--getloggingmode"},
                                                           {FW, "--listapps"}}));

  // "disabled" holds the letters of "enabled" but is off; no rules when asked for none.
  runner.on({FW, "--getglobalstate"}, output("Firewall is disabled. (State = 0)\n"));
  // Without this the count below would include the five calls of the first run and come to 9.
  runner.clear_calls();
  r = run(h, {{"show_rules", nullptr}});
  EXPECT_EQ(r["enabled"], false);
  EXPECT_EQ(r["all_profiles_enabled"], false);
  EXPECT_EQ(r["inbound_allow_rules"], json::array());
  EXPECT_EQ(r["total_rules"], 0);
  // A null show_rules counts as false, so the four state queries still run and only --listapps is
  // left out.
  EXPECT_EQ(runner.calls().size(), 4u);

  runner.fail({FW, "--getglobalstate"}, std::make_exception_ptr(TimeoutError("timed out after 10 seconds")));
  r = run(h, {{"show_rules", false}});
  EXPECT_EQ(r["global_state"], "error: timed out after 10 seconds");
  // A failed global query gives false here, whereas a failed Windows profile reports null.
  EXPECT_EQ(r["enabled"], false);
}

// The refusal repeats the platform name the host reports and is the entire result, with no
// platform or profile keys beside it.
TEST(CheckFirewall, OtherSystemsAreNotServed) {
  Host h = fake_host("FreeBSD");  // Linux has its own branch (test_check_firewall_linux.cpp)
  EXPECT_EQ(run(h), json({{"error", "This tool does not support FreeBSD"}}));
  // ... before any parameter is read.
  EXPECT_EQ(run(h, json::array()), json({{"error", "This tool does not support FreeBSD"}}));
}

}  // namespace vx_unit_check_firewall
