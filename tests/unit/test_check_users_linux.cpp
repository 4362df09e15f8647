/*
 * Checks the Linux account listing on two levels: first the parsers on literal text, then whole
 * runs over a temporary tree. tree_host sets the host's fs_root to that tree, so paths such as
 * /etc/passwd are read inside it while results still show the plain path. Small builders make the
 * binary login records byte by byte, and rules_of flattens parsed sudoers rules into strings that
 * compare easily. The last test reads the real machine and therefore checks only what holds on an
 * ordinary Linux system.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "file_tree.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/support/system_files.hpp"
#include "velarix_agent/tools/check_users/check_users.hpp"

namespace vx_unit_check_users_linux {

using namespace velarix;
using namespace velarix::tools;

namespace {

constexpr std::int64_t NOW = 1767225600;  // the fake clock: 2026-01-01 00:00:00 UTC (day 20454)

// Binary mode keeps the bytes as they are. A fixture that cannot be opened gives an empty string,
// so a wrong path shows up as failed expectations and not as an error of its own.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VX_FIXTURES_DIR) + "/linux/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The host keeps the root only as text, so the tree must stay alive for as long as the host is
// used.
Host tree_host(const vx_test::TempTree& tree) {
  Host h = fake_host("Linux", {}, "/root", 0);
  h.fs_root = tree.root().string();
  return h;
}

json run_users(Host& h) { return vx_test::run_tool(CHECK_USERS_TOOL, h); }

// A rule as "users|runas|command" ("-" for the default runas, "!" before a negated command).
std::vector<std::string> rules_of(const CheckUsersTool::SudoersFile& f) {
  std::vector<std::string> out;
  for (const auto& r : f.rules) {
    std::string s;
    for (const auto& u : r.users) s += (s.empty() ? "" : ",") + u;
    s += "|";
    // An unset runas and an empty list are different results: the first prints "-", the second
    // "()", as for a rule that names a group alone.
    if (!r.runas) {
      s += "-";
    } else {
      std::string list;
      for (const auto& u : *r.runas) list += (list.empty() ? "" : ",") + u;
      s += "(" + list + ")";
    }
    s += "|" + std::string(r.negated ? "!" : "") + r.command;
    out.push_back(s);
  }
  return out;
}

// A lastlog record is 292 bytes: a 4-byte time, 32 bytes of terminal name and 256 of host. It
// holds no user name; its position in the file is the uid.
std::string lastlog_record(std::int32_t when) {
  std::string r(292, '\0');
  std::memcpy(r.data(), &when, 4);
  std::memcpy(r.data() + 4, "pts/0", 5);
  return r;
}

// Builds one 384-byte utmp record with the type at offset 0, the user at 44 and the time at 340.
// The user field is 32 bytes, so a longer name is cut and then has no terminating zero.
std::string utmp_record(std::int16_t type, const std::string& user, std::int32_t when) {
  std::string r(384, '\0');
  std::memcpy(r.data(), &type, 2);
  std::memcpy(r.data() + 44, user.data(), std::min<std::size_t>(user.size(), 32));
  std::memcpy(r.data() + 340, &when, 4);
  return r;
}

}  // namespace

TEST(CheckUsersLinux, SudoersRulesTable) {
  // Each row is a whole sudoers text, sometimes of several lines, with the rules it must give.
  // There is one rule for each command, without its arguments: alice's "/bin/ls -l" leaves
  // "/bin/ls". For carol the second " : " starts a new host part with the same user, and "(www)"
  // applies to that part only. In hank's row the escaped colon belongs to an argument and the
  // backslash at the line end joins the next line.
  struct Case {
    std::string line;
    std::vector<std::string> rules;
  } cases[] = {
      {"root\tALL=(ALL:ALL) ALL", {"root|(ALL)|ALL"}},
      {"%admin ALL=(ALL) ALL", {"%admin|(ALL)|ALL"}},
      // the runas list carries on along the command list; tags and options are passed over
      {"alice host1, host2 = (root) NOPASSWD: /bin/ls -l, CWD=* TIMEOUT=5m ALL",
       {"alice|(root)|/bin/ls", "alice|(root)|ALL"}},
      {"bob ALL = (:wheel) ALL", {"bob|()|ALL"}},  // a group alone: runs as bob
      {"carol ALL = ALL : web = (www) /bin/x", {"carol|-|ALL", "carol|(www)|/bin/x"}},
      {"#1000, !mallory ALL=(ALL) ALL", {"#1000,!mallory|(ALL)|ALL"}},
      {"frank ALL = (ALL) ALL, !ALL", {"frank|(ALL)|ALL", "frank|(ALL)|!ALL"}},
      {"gina ALL = sha256:0123abcd /usr/bin/id, sha224:q83vEjRWeJA= /usr/bin/w",
       {"gina|-|/usr/bin/id", "gina|-|/usr/bin/w"}},
      {"hank ALL = /usr/bin/chown root\\:root /srv, \\\n   /bin/cat  # the rest is a comment",
       {"hank|-|/usr/bin/chown", "hank|-|/bin/cat"}},
      {"\"weird user\" ALL = ALL", {"weird user|-|ALL"}},
      {"Defaults:bob !lecture\nDefaults env_reset", {}},
      {"Host_Alias SERVERS = a, b\n# just a comment\n\n", {}},
  };
  for (const auto& c : cases) {
    auto f = CheckUsersTool::_parse_sudoers(c.line, "/etc/sudoers");
    EXPECT_EQ(rules_of(f), c.rules) << c.line;
    EXPECT_EQ(f.errors, json::array()) << c.line;
  }

  // Aliases, includes (relative ones next to the including file) and broken lines.
  auto f = CheckUsersTool::_parse_sudoers(
      "User_Alias ADMINS = carol, %ops : OTHERS = dave\n"
      "Cmnd_Alias EVERYTHING = ALL, !/bin/su\n"
      "this is = = broken\n"
      "alice ALL = (ALL\n"
      "#include local.conf\n"
      "@includedir /etc/sudoers.d\n"
      "#includedir\n",
      "/etc/sudoers");
  // One alias line can define several aliases, separated by " : ". Indexing a missing name creates
  // an empty list, so a lost alias fails the comparison and does not throw.
  EXPECT_EQ(f.user_aliases["ADMINS"], (std::vector<std::string>{"carol", "%ops"}));
  EXPECT_EQ(f.user_aliases["OTHERS"], (std::vector<std::string>{"dave"}));
  // Inside an alias the "!" stays part of the member's text, whereas a rule keeps it in its
  // negated field.
  EXPECT_EQ(f.cmnd_aliases["EVERYTHING"], (std::vector<std::string>{"ALL", "!/bin/su"}));
  // The flag is true for a folder and false for a single file. The last "#includedir" has no path
  // and adds nothing here.
  EXPECT_EQ(f.includes, (std::vector<std::pair<std::string, bool>>{{"/etc/local.conf", false},
                                                                   {"/etc/sudoers.d", true}}));
  EXPECT_EQ(
      json_text(f.errors),
      R"([{"source": "/etc/sudoers", "error": "syntax error: a command was expected", "line": 3}, )"
      R"({"source": "/etc/sudoers", "error": "syntax error: \")\" was expected", "line": 4}, )"
      R"({"source": "/etc/sudoers", "error": "#includedir without a path", "line": 7}])");

  // Debian's default file: root and the sudo group, and its folder.
  auto debian = CheckUsersTool::_parse_sudoers(fixture("sudoers/debian-sudoers"), "/etc/sudoers");
  EXPECT_EQ(rules_of(debian), (std::vector<std::string>{"root|(ALL)|ALL", "%sudo|(ALL)|ALL"}));
  // The rule keeps its line number in the file, comments counted, because admin_via later quotes
  // it.
  EXPECT_EQ(debian.rules[1].line, 34);
  EXPECT_EQ(debian.includes, (std::vector<std::pair<std::string, bool>>{{"/etc/sudoers.d", true}}));
  EXPECT_EQ(debian.errors, json::array());
}

TEST(CheckUsersLinux, AccountFilesParsed) {
  // Two of the six lines are accounts. The comment, the "+" entry, the short line and the blank
  // one are dropped, while "odd" is kept without a uid because "abc" is no number. Its line ends
  // in a carriage return, which must not end up in the shell.
  auto users = CheckUsersTool::_parse_passwd(
      "root:x:0:0:root:/root:/bin/bash\n"
      "# a comment\n"
      "+::::::\n"
      "short:x:1\n"
      "odd:x:abc:12::/home/odd:\r\n"
      "\n");
  ASSERT_EQ(users.size(), 2u);
  // value_or(-1) turns a missing number into a failed comparison instead of an access to an empty
  // optional.
  EXPECT_EQ(users[0].uid.value_or(-1), 0);
  EXPECT_EQ(users[1].name, "odd");
  EXPECT_FALSE(users[1].uid.has_value());
  EXPECT_EQ(users[1].gid.value_or(-1), 12);
  EXPECT_EQ(users[1].shell, "");

  // A group of 200,000 members is read whole.
  std::string members;
  // The names u0 to u199999 with their commas make a line of about 1.5 million bytes, so a line
  // buffer of fixed size would cut it.
  for (int i = 0; i < 200000; ++i) members += (i ? "," : "") + ("u" + std::to_string(i));
  auto groups = CheckUsersTool::_parse_group("big:x:5000:" + members + "\nempty:x:5001:\n");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members.size(), 200000u);
  EXPECT_EQ(groups[0].members.back(), "u199999");
  // An empty member field means no members, not one member with an empty name.
  EXPECT_TRUE(groups[1].members.empty());

  // The state follows from the password field alone: empty is "none", a leading "!" or "*" is
  // "locked" even when a hash follows, and the other values here are "set".
  struct Case {
    const char* field;
    const char* state;
  } cases[] = {{"$y$j9T$salt$hash", "set"},
               {"$6$salt$hash", "set"},
               {"", "none"},
               {"!", "locked"},
               {"*", "locked"},
               {"!$6$salt$hash", "locked"},
               {"!*", "locked"}};
  for (const auto& c : cases) {
    auto s =
        CheckUsersTool::_parse_shadow(std::string("u:") + c.field + ":19000:0:99999:7::20000:");
    // The third field is the day of the last password change and the eighth the day of expiry,
    // both counted from 1970-01-01.
    EXPECT_EQ(s["u"].state, c.state) << c.field;
    EXPECT_EQ(s["u"].last_change_days.value_or(-1), 19000);
    EXPECT_EQ(s["u"].expire_days.value_or(-1), 20000);
  }

  // lastlog by uid; wtmp's latest login of each user, other record types passed over.
  const std::string lastlog = lastlog_record(0) + lastlog_record(100) + lastlog_record(0) + "tail";
  // The second record belongs to uid 1 and holds 100. Uids 0 and 2 have time 0, which means no
  // login, and the four bytes of "tail" are too short for a record.
  EXPECT_EQ(CheckUsersTool::_parse_lastlog(lastlog),
            (std::map<std::int64_t, std::int64_t>{{1, 100}}));
  // Type 7 is a login and type 8 the end of a session. Bob's latest login is therefore 70, not 90.
  // The 40-letter name fills its field, so the parser has to stop at 32 bytes without finding a
  // zero.
  const std::string wtmp = utmp_record(7, "bob", 50) + utmp_record(8, "bob", 90) +
                           utmp_record(7, "bob", 70) + utmp_record(7, std::string(40, 'x'), 5);
  EXPECT_EQ(CheckUsersTool::_parse_wtmp(wtmp),
            (std::map<std::string, std::int64_t>{{"bob", 70}, {std::string(32, 'x'), 5}}));
}

TEST(CheckUsersLinux, AccountsOfATree) {
  vx_test::TempTree tree;
  // Ten accounts, each there for one case. The last has the single byte E9 in its name and home,
  // which is not valid UTF-8.
  tree.file("etc/passwd",
            "root:x:0:0:root:/root:/bin/bash\n"
            "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
            "backup:x:34:34:backup:/var/backups:/bin/bash\n"
            "alice:x:1000:1000:Alice Liddell,,,:/home/alice:/bin/bash\n"
            "bob:x:1001:1001:Bob:/home/bob:/bin/zsh\n"
            "carol:x:1002:1002::/home/carol:/bin/bash\n"
            "dave:x:1003:1003::/home/dave:/bin/bash\n"
            "eve:x:1004:1004::/home/eve:/bin/bash\n"
            "toor:x:0:0::/root:/bin/sh\n"
            "caf\xe9:x:1005:1005::/home/caf\xe9:/bin/sh\n");
  // wheel lists no members, but its id 1004 is eve's primary group. ops has no special standing
  // and matters only through the "%ops" rule in sudoers.
  tree.file("etc/group", "root:x:0:\nsudo:x:27:alice\nops:x:2000:bob\nwheel:x:1004:\n");
  // The marker in each hash lets the test search the whole result for a leak. backup, carol, toor
  // and the last account have no entry; they count as enabled.
  tree.file("etc/shadow",
            "root:$6$salt$SECRETHASH:19000:0:99999:7:::\n"
            "daemon:*:19000:0:99999:7:::\n"
            "alice:$y$j9T$salt$SECRETHASH:19723:0:99999:7:::\n"
            "bob::19000:0:99999:7:::\n"
            "eve:!$6$salt$SECRETHASH:19000:0:99999:7:::\n"
            "dave:$6$salt$SECRETHASH:19000:0:99999:7::20000:\n");
  tree.file("etc/sudoers",
            "Defaults env_reset\n"
            "User_Alias ADMINS = carol, ghost\n"
            "Cmnd_Alias EVERYTHING = ALL\n"
            "root ALL=(ALL:ALL) ALL\n"
            "%ops ALL=(ALL) NOPASSWD: ALL\n"
            "dave ALL=(nobody) ALL\n"
            "dave ALL = /usr/bin/apt, \\\n"
            "    /bin/ls\n"
            "this is = = broken\n"
            "@includedir /etc/sudoers.d\n"
            "#include loop.conf\n");
  // This closes a circle back to /etc/sudoers. The second visit must end in one error and not in
  // endless reading.
  tree.file("etc/loop.conf", "#include /etc/sudoers\n");
  // Both aliases are defined in the main file, so they have to be resolved across files before
  // carol counts as an administrator.
  tree.file("etc/sudoers.d/admins", "ADMINS ALL=(root) EVERYTHING\n");
  // An included folder skips names that end in "~" or contain a dot. If this file or the next were
  // read, dave would become an administrator.
  tree.file("etc/sudoers.d/backup~", "dave ALL=(ALL) ALL\n");
  tree.file("etc/sudoers.d/dave.dpkg-old", "dave ALL=(ALL) ALL\n");
  // A thousand empty records, 292,000 bytes, put alice's record at the position of her uid 1000.
  // Bob's uid 1001 lies past the end, so his login has to come from wtmp.
  tree.file("var/log/lastlog", std::string(1000 * 292, '\0') + lastlog_record(NOW - 3600));
  tree.file("var/log/wtmp", utmp_record(7, "bob", NOW - 7200) + utmp_record(8, "alice", NOW - 60));
  Host h = tree_host(tree);

  json r = run_users(h);
  const std::string text = json_text(r);
  EXPECT_EQ(text.find("SECRETHASH"), std::string::npos);
  EXPECT_EQ(r["total_users"], 10);
  EXPECT_EQ(r["active_users"], 7);  // daemon ("*"), eve ("!") and dave (expired) are not
  // The list is sorted and made from the rules as well as the accounts: ghost appears without an
  // account and eve although her password is locked.
  EXPECT_EQ(r["admin_users"],
            json::array({"alice", "bob", "carol", "eve", "ghost", "root", "toor"}));
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the contract, so it is compared as a list.
  EXPECT_EQ(keys, (std::vector<std::string>{"total_users", "active_users", "admin_users", "users",
                                            "errors"}));
  EXPECT_EQ(
      json_text(r["errors"]),
      R"([{"source": "/etc/sudoers", "error": "syntax error: a command was expected", "line": 9}, )"
      R"({"source": "/etc/sudoers", "error": "included again (an include loop), not read twice"}])");

  const json& users = r["users"];
  // A missing name records a failure and returns null, so the test goes on and the other checks
  // still report.
  auto user = [&](const std::string& name) {
    for (const auto& u : users)
      if (u["name"] == name) return u;
    ADD_FAILURE() << name;
    return json();
  };
  // The real name ends at the first comma of its field. Expected dates go through the same
  // local-time helper as the tool, so the test holds in each time zone; day 19723 is 19723 * 86400
  // = 1704067200 seconds.
  EXPECT_EQ(
      json_text(user("alice")),
      R"({"name": "alice", "uid": 1000, "real_name": "Alice Liddell", "home": "/home/alice", )"
      R"("shell": "/bin/bash", "is_admin": true, "enabled": true, "gid": 1000, "password": "set", )"
      R"("password_last_set": ")" +
          support::local_time_text(19723 * 86400LL, "%Y-%m-%d") + R"(", "last_logon": ")" +
          support::local_time_text(NOW - 3600, "%Y-%m-%d %H:%M:%S") +
          R"(", "system_account": false, "login_shell": true, "admin_via": ["group sudo"], "source": "files"})");
  // Each reason is listed, uid 0 first. toor shares that uid but gets no sudoers reason, since the
  // rule goes by the name root.
  EXPECT_EQ(user("root")["admin_via"], json::array({"uid 0", "sudoers /etc/sudoers:4"}));
  EXPECT_EQ(user("toor")["admin_via"], json::array({"uid 0"}));
  EXPECT_EQ(user("toor")["password"], "unknown");  // no shadow entry
  EXPECT_EQ(user("bob")["admin_via"], json::array({"sudoers /etc/sudoers:5"}));
  EXPECT_EQ(user("bob")["password"], "none");
  EXPECT_EQ(user("bob")["last_logon"], support::local_time_text(NOW - 7200, "%Y-%m-%d %H:%M:%S"));
  EXPECT_EQ(user("carol")["admin_via"], json::array({"sudoers /etc/sudoers.d/admins:1"}));
  EXPECT_EQ(user("carol")["last_logon"], "Never");
  EXPECT_EQ(user("dave")["is_admin"], false);  // runs as nobody, or named commands only
  EXPECT_EQ(user("dave")["enabled"], false);
  EXPECT_EQ(user("eve")["admin_via"], json::array({"group wheel"}));  // its primary group
  EXPECT_EQ(user("eve")["password"], "locked");
  EXPECT_EQ(user("daemon")["login_shell"], false);
  EXPECT_EQ(user("backup")["system_account"], true);  // a system account with a login shell
  EXPECT_EQ(user("backup")["login_shell"], true);
  // Accounts keep the order of the passwd file, so index 9 is the last line. The invalid byte
  // becomes the replacement character U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(users[9]["name"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(users[9]["home"], "/home/caf\xEF\xBF\xBD");
}

TEST(CheckUsersLinux, HostileAndMissingFiles) {
  vx_test::TempTree tree;
  Host h = tree_host(tree);
  // Nothing there: an empty answer, no errors.
  EXPECT_EQ(
      json_text(run_users(h)),
      R"({"total_users": 0, "active_users": 0, "admin_users": [], "users": [], "errors": []})");

  // A FIFO is not waited on; a sudoers chain deeper than the cap stops with an error.
  tree.file("etc/passwd", "deep:x:1000:1000::/home/deep:/bin/sh\n");
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
  // the test. mkfifo creates no parent folders, so etc must exist by now.
  ASSERT_EQ(::mkfifo(tree.path("etc/group").c_str(), 0600), 0);
  // The chain runs from sudoers through s1 to s11. s8 is the eighth level and still read, s9 is
  // refused, and so the rule in s11 never makes "deep" an administrator.
  tree.file("etc/sudoers", "#include /etc/s1\n");
  for (int i = 1; i <= 10; ++i)
    tree.file("etc/s" + std::to_string(i), "#include /etc/s" + std::to_string(i + 1) + "\n");
  tree.file("etc/s11", "deep ALL=(ALL) ALL\n");
  json r = run_users(h);
  EXPECT_EQ(r["total_users"], 1);
  EXPECT_EQ(r["users"][0]["is_admin"], false);
  EXPECT_EQ(json_text(r["errors"]),
            R"([{"source": "/etc/group", "error": "/etc/group: not a regular file"}, )"
            R"({"source": "/etc/s9", "error": "includes nested deeper than 8, not read"}])");

  // With a cap of 20 the same chain is read to its end, which shows that the cap alone stopped it
  // above.
  auto f = CheckUsersTool::_read_sudoers(h, "/etc/sudoers", 20);
  EXPECT_EQ(f.rules.size(), 1u);
  EXPECT_EQ(f.errors, json::array());

  // A missing include is an error; a missing folder is not.
  tree.file("etc/sudoers", "#include /etc/nothing\n#includedir /etc/nothing.d\n");
  // The FIFO is still in the tree, so its error comes first again.
  EXPECT_EQ(json_text(run_users(h)["errors"]),
            R"([{"source": "/etc/group", "error": "/etc/group: not a regular file"}, )"
            R"({"source": "/etc/nothing", "error": "included file not found"}])");
}

TEST(CheckUsersLinux, ShadowUnreadableWithoutRoot) {
  vx_test::TempTree tree;
  tree.file("etc/passwd", "ana:x:1000:1000::/home/ana:/bin/bash\n");
  tree.file("etc/shadow", "ana:!$6$salt$SECRETHASH:19000:0:99999:7:::\n");
  ASSERT_EQ(::chmod(tree.path("etc/shadow").c_str(), 0600), 0);
  Host h = tree_host(tree);
  // The entry is locked, so "unknown" can only mean that the file was not read. The collector is
  // called directly, and the same call as root below gives "locked".
  json r = vx_test::as_nobody([&] { return CheckUsersTool::_collect_linux(h); });
  // The state is unknown, the account counts as enabled, and the refusal is no error.
  EXPECT_EQ(r["users"][0]["password"], "unknown");
  EXPECT_EQ(r["users"][0]["enabled"], true);
  EXPECT_EQ(r["errors"], json::array());
  EXPECT_EQ(CheckUsersTool::_collect_linux(h)["users"][0]["password"], "locked");  // as root
}

TEST(CheckUsersLinux, ThisMachine) {
  json r = CheckUsersTool::_collect_linux(vx_test::real_host());
  ASSERT_GT(r["total_users"].get<int>(), 0);
  bool root = false;
  for (const auto& u : r["users"])
    if (u["name"] == "root") {
      root = true;
      EXPECT_EQ(u["uid"], 0);
      EXPECT_EQ(u["is_admin"], true);
      EXPECT_EQ(u["source"], "files");
    }
  EXPECT_TRUE(root);
  const std::string text = json_text(r);
  // "$6$" and "$y$" begin the SHA-512 and yescrypt hashes in a shadow file, so finding neither
  // shows that no such hash reached the output.
  EXPECT_EQ(text.find("$6$"), std::string::npos);
  EXPECT_EQ(text.find("$y$"), std::string::npos);
}

}  // namespace vx_unit_check_users_linux
