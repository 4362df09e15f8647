#pragma once
// check_users: the local accounts, their state and administrator membership.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class CheckUsersTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) override;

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
};

extern const ToolDeclaration CHECK_USERS_TOOL;

}  // namespace velarix::tools
