#pragma once
// check_users: the local accounts, their state and administrator membership.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class CheckUsersTool : public BaseTool {
 public:
  // The entry points of the systems the declaration names.
  boost::asio::awaitable<json> on_windows(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_darwin(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_linux(ToolContext ctx, json params);

  // Windows (check_users/windows.cpp).
  static const char* const USERS_SCRIPT;
  static const char* const ADMINS_SCRIPT;
  // One Get-LocalUser record as a user entry, without "is_admin".
  static json _windows_user(const json& record);
  // A member value as text: "Never" for absent, null, "" and other false-like values.
  static std::string _windows_text(const json* value);
  // The administrators' group members, short names, in output order.
  static std::vector<std::string> _parse_admin_list(std::string_view output);
  // The whole Windows answer from the two runs (blocking).
  static json _collect_windows(const Host& host);

  // macOS (check_users/darwin.cpp).
  static json _collect_macos(const Host& host);
  // The attributes of one "dscl . -read" answer.
  static std::map<std::string, std::string> _parse_dscl_attributes(std::string_view output);
  // The members of "GroupMembership: a b c", or none.
  static std::set<std::string> _parse_group_membership(std::string_view output);

  // Linux (check_users/linux.cpp): the password, group and shadow files below the Host's
  // root (and the name service on the real root), sudoers, lastlog and wtmp.
  struct PasswdEntry {
    std::string name, gecos, home, shell;
    std::optional<std::int64_t> uid, gid;
    std::string source = "files";  // "files", or "nss" for an account only the name service knows
  };
  struct GroupEntry {
    std::string name;
    std::optional<std::int64_t> gid;
    std::vector<std::string> members;
  };
  struct ShadowEntry {
    std::string state;  // "set", "locked" ("!" or "*"), "none" (empty): never the hash
    std::optional<std::int64_t> last_change_days, expire_days;
  };
  // One command of a sudoers user rule, with the users it names as written
  // ("alice", "%wheel", "#0", "ALL", an alias; "!" kept in front of a negated one).
  struct SudoRule {
    std::vector<std::string> users;
    std::optional<std::vector<std::string>> runas;  // absent: root
    std::string command;                            // its first word ("ALL", a path, an alias)
    bool negated = false;
    std::string file;
    std::int64_t line = 0;
  };
  struct SudoersFile {
    std::vector<SudoRule> rules;
    std::map<std::string, std::vector<std::string>> user_aliases, runas_aliases, cmnd_aliases;
    std::vector<std::pair<std::string, bool>> includes;  // path as written, is a folder
    std::vector<json> errors;                            // {"source", "line", "error"}
  };
  static std::vector<PasswdEntry> _parse_passwd(std::string_view text);
  static std::vector<GroupEntry> _parse_group(std::string_view text);
  static std::map<std::string, ShadowEntry> _parse_shadow(std::string_view text);
  static SudoersFile _parse_sudoers(std::string_view text, const std::string& file);
  // lastlog: the last login time (seconds since the epoch) of each uid that has one.
  static std::map<std::int64_t, std::int64_t> _parse_lastlog(std::string_view data);
  // wtmp: the last USER_PROCESS time of each user name.
  static std::map<std::string, std::int64_t> _parse_wtmp(std::string_view data);
  // Every sudoers file from `main_file` on (includes followed, at most `max_depth` deep, each
  // file once), all read below the Host's root.
  static SudoersFile _read_sudoers(const Host& host, const std::string& main_file,
                                   int max_depth = 8);
  static json _collect_linux(const Host& host);
};

extern const ToolDeclaration CHECK_USERS_TOOL;

}  // namespace velarix::tools
