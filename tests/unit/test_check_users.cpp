/*
 * Runs the account-listing tool against a fake host whose command runner answers scripted argument
 * lists, so the Windows and macOS branches can be checked without PowerShell or dscl. The system
 * name given to fake_host picks the branch; on() scripts an output and fail() an exception, and
 * the JSON result is then compared. Answers must be in place before the tool runs. A later answer
 * for the same arguments replaces the earlier one, and the failure tests use this to change one
 * command at a time on the same host.
 */
#include <gtest/gtest.h>

#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_users/check_users.hpp"

namespace vx_unit_check_users {

using namespace velarix;
using namespace velarix::tools;

namespace {

// The fake finds an answer by the whole argument list, so this text must equal what the tool
// sends, character for character. A property added to the tool's query has to be added here too.
const std::string USERS =
    "Get-LocalUser | Select-Object Name, Enabled, LastLogon, PasswordExpires, PasswordLastSet, "
    "Description | ConvertTo-Json -Depth 2";
// The Spanish group name is tried first and the English one is the fallback. The names come back
// joined by commas on one line, which is the form _parse_admin_list takes apart.
const std::string ADMINS =
    "$g = if (Get-LocalGroup -Name 'Administradores' -EA SilentlyContinue) {'Administradores'} "
    "else {'Administrators'}; (Get-LocalGroupMember -Group $g -ErrorAction SilentlyContinue).Name "
    "-join ','";

RunResult out(const std::string& text, int code = 0) {
  RunResult r;
  r.exit_code = code;
  r.stdout_bytes = text;
  return r;
}

json run_users(Host& h) { return vx_test::run_tool(CHECK_USERS_TOOL, h); }

}  // namespace

TEST(CheckUsersWindows, UsersWithTheirAdministratorFlag) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  // The three users cover the shapes a field can have. A date that is null, 0 or absent becomes
  // "Never", while a null description stays null and an absent one becomes "". Two of the three
  // are enabled, hence active_users 2.
  runner.on({"powershell", "-Command", USERS},
            out("[{\"Name\": \"Administrator\", \"Enabled\": false, \"LastLogon\": null, "
                "\"PasswordExpires\": \"\\/Date(1767225600000)\\/\", \"PasswordLastSet\": 0, "
                "\"Description\": null},\r\n {\"Name\": \"ana\", \"Enabled\": true, \"LastLogon\": "
                "\"2026-01-02\", \"Description\": \"Ana\"},\r\n {\"Name\": \"Bob\", \"Enabled\": true}]\r\n"));
  // The group members carry a computer prefix; "bob" differs from "Bob" in letter case.
  runner.on({"powershell", "-Command", ADMINS}, out("PC-1\\Administrator, CORP\\Domain Admins,,PC-1\\ana, bob\r\n"));
  json r = run_users(h);
  // "Domain Admins" stays in admin_users although no listed account has that name, and the empty
  // piece between the two commas is dropped.
  EXPECT_EQ(json_text(r),
            R"({"total_users": 3, "active_users": 2, "admin_users": ["Administrator", "Domain Admins", "ana", "bob"], "users": [)"
            R"({"name": "Administrator", "enabled": false, "last_logon": "Never", "password_expires": "/Date(1767225600000)/", "password_last_set": "Never", "description": null, "is_admin": true}, )"
            R"({"name": "ana", "enabled": true, "last_logon": "2026-01-02", "password_expires": "Never", "password_last_set": "Never", "description": "Ana", "is_admin": true}, )"
            R"({"name": "Bob", "enabled": true, "last_logon": "Never", "password_expires": "Never", "password_last_set": "Never", "description": "", "is_admin": false}]})");
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Calls are recorded in order: the user listing comes first with 15 seconds, the group lookup
  // second with 10.
  EXPECT_EQ(calls[0].options.timeout, std::chrono::seconds(15));
  EXPECT_EQ(calls[1].options.timeout, std::chrono::seconds(10));
  EXPECT_EQ(calls[0].options.creation_flags, CREATE_NO_WINDOW_FLAG);
}

TEST(CheckUsersWindows, OneUserNoGroupAndFailures) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  // ConvertTo-Json prints a bare object instead of an array when there is one item, so the tool
  // has to treat it as a list of one. The numeric LastLogon comes out as text.
  runner.on({"powershell", "-Command", USERS}, out(R"({"Name": "solo", "Enabled": true, "LastLogon": 1767225600})"));
  // Neither group exists: the member listing prints nothing.
  runner.on({"powershell", "-Command", ADMINS}, out("\r\n"));
  json r = run_users(h);
  EXPECT_EQ(r["total_users"], 1);
  EXPECT_EQ(r["admin_users"], json::array());
  EXPECT_EQ(r["users"][0]["last_logon"], "1767225600");
  EXPECT_EQ(r["users"][0]["is_admin"], false);

  // A failing administrator lookup is silent; a failing user listing is the whole answer.
  runner.on({"powershell", "-Command", ADMINS}, out("PC\\solo", 1));
  // The output does name solo, but exit code 1 makes the tool ignore it.
  EXPECT_EQ(run_users(h)["admin_users"], json::array());
  runner.on({"powershell", "-Command", USERS}, out("Get-LocalUser : not recognized"));
  r = run_users(h);
  ASSERT_EQ(r.size(), 1u);
  // rfind with position 0 is a starts-with test. The rest of the message comes from the JSON
  // parser and is not pinned.
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to list users: ", 0), 0u);
  // This is valid JSON, but its element is a string and not an object, which has to fail in the
  // same way as unparsable text.
  runner.on({"powershell", "-Command", USERS}, out(R"(["text"])"));
  EXPECT_EQ(run_users(h)["error"].get<std::string>().rfind("Failed to list users: ", 0), 0u);
  runner.fail({"powershell", "-Command", USERS}, std::make_exception_ptr(TimeoutError("timed out")));
  EXPECT_EQ(run_users(h), json({{"error", "Failed to list users: timed out"}}));
  runner.on({"powershell", "-Command", USERS}, out("", 1));
  // Empty output counts as an empty list only because the status is 1; the loop below gives the
  // same emptiness with status 0 and expects an error.
  EXPECT_EQ(run_users(h)["total_users"], 0);
  // Every working system has local accounts: nothing at all with status 0 (a PowerShell that
  // does nothing) is a failure, not an empty list.
  for (const char* nothing : {"", "\r\n", "  \n"}) {
    runner.on({"powershell", "-Command", USERS}, out(nothing));
    EXPECT_EQ(run_users(h), json({{"error", "Failed to list users: PowerShell printed nothing"}}));
  }
}

TEST(CheckUsersWindows, AdminListPieces) {
  // Split at commas, then trimmed and cut after the last backslash: "A\B\c" gives "c", the blank
  // piece is dropped, "d" stays and "\e" gives "e".
  EXPECT_EQ(CheckUsersTool::_parse_admin_list("  A\\B\\c , ,d,\\e  "),
            (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(CheckUsersTool::_parse_admin_list(" \n"), std::vector<std::string>{});
}

TEST(CheckUsersMacos, AccountsThroughDscl) {
  Host h = fake_host("Darwin");
  auto& runner = fakes_of(h).runner;
  // Nine names go in and four come out. _www, daemon and nobody are left out, svc falls to its
  // uid, and slow is lost to its timeout without failing the whole listing.
  runner.on({"dscl", ".", "-list", "/Users"},
            out("_www\ndaemon\nnobody\nroot\nana\nsvc\nbare\n\n  maria  \nslow\n"));
  runner.on({"dscl", ".", "-read", "/Groups/admin", "GroupMembership"}, out("GroupMembership: root  ana\n"));
  auto read = [](const std::string& name) {
    return std::vector<std::string>{"dscl", ".", "-read", "/Users/" + name, "UniqueID", "RealName",
                                    "NFSHomeDirectory", "UserShell", "AccountPolicyData"};
  };
  runner.on(read("root"), out("NFSHomeDirectory: /var/root\nRealName:\n System Administrator\nUniqueID: 0\nUserShell: /bin/sh\n"));
  // The policy data spans several lines, one of them blank, and must not spill into the keys after
  // it. The two indented RealName lines are joined with one space into "Ana Lopez".
  runner.on(read("ana"),
            out("AccountPolicyData:\n <?xml version=\"1.0\"?>\n  <plist>\n\nNFSHomeDirectory: /Users/ana\n"
                "RealName:\n Ana\n  Lopez \nUniqueID: 501\nUserShell: /bin/zsh\n"));
  // Uid 499 is dropped while 501 is kept; root stays in spite of its uid 0.
  runner.on(read("svc"), out("UniqueID: 499\nRealName: Service\n"));
  // With no uid to judge by, the account is kept and its uid is null.
  runner.on(read("bare"), out("No such key: UniqueID\n"));
  runner.on(read("maria"), out("UniqueID: 502\nRealName: María\n"));
  runner.fail(read("slow"), std::make_exception_ptr(TimeoutError("timed out")));
  json r = vx_test::run_tool(CHECK_USERS_TOOL, h);
  EXPECT_EQ(json_text(r),
            R"({"total_users": 4, "active_users": 4, "admin_users": ["ana", "root"], "users": [)"
            R"({"name": "root", "uid": 0, "real_name": "System Administrator", "home": "/var/root", "shell": "/bin/sh", "is_admin": true, "enabled": true}, )"
            R"({"name": "ana", "uid": 501, "real_name": "Ana Lopez", "home": "/Users/ana", "shell": "/bin/zsh", "is_admin": true, "enabled": true}, )"
            R"({"name": "bare", "uid": null, "real_name": "", "home": "", "shell": "", "is_admin": false, "enabled": true}, )"
            R"({"name": "maria", "uid": 502, "real_name": "Mar\u00eda", "home": "", "shell": "", "is_admin": false, "enabled": true}]})");
  for (const auto& c : runner.calls()) {
    // Index 3 exists in each call: it is "/Users" for the listing and the record path for a read.
    // Skipped accounts must not even cost a dscl call.
    EXPECT_NE(c.argv[3], "/Users/_www");
    EXPECT_NE(c.argv[3], "/Users/daemon");
  }
}

TEST(CheckUsersMacos, FailuresOfTheListings) {
  Host h = fake_host("Darwin");
  auto& runner = fakes_of(h).runner;
  runner.on({"dscl", ".", "-list", "/Users"}, out("root\n"));
  runner.on({"dscl", ".", "-read", "/Users/root", "UniqueID", "RealName", "NFSHomeDirectory", "UserShell",
             "AccountPolicyData"},
            out("UniqueID: 0\n"));
  // No admin group answer: "root" alone.
  json r = vx_test::run_tool(CHECK_USERS_TOOL, h);
  EXPECT_EQ(r["admin_users"], json::array({"root"}));
  // ENOENT stands for a dscl program that cannot be started, and the tool must turn the exception
  // into its error answer.
  runner.fail({"dscl", ".", "-list", "/Users"},
              std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "dscl")));
  r = vx_test::run_tool(CHECK_USERS_TOOL, h);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["error"].get<std::string>().rfind("dscl failed: ", 0), 0u);
}

TEST(CheckUsers, OtherSystems) {
  Host h = fake_host("FreeBSD");
  EXPECT_EQ(run_users(h), json({{"error", "This tool does not support FreeBSD"}}));
}

}  // namespace vx_unit_check_users
