// check_users on Windows: Get-LocalUser and the members of the administrators' group.
#include <exception>

#include "velarix_agent/json_text.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/check_users/check_users.hpp"
#include "velarix_agent/tools/support/powershell.hpp"

namespace velarix::tools {

// Runs two PowerShell commands and joins their output into one report. The first gives the local
// users as JSON records, which _windows_user reshapes; the second gives the administrators as one
// comma-separated line, which _parse_admin_list cuts into bare names. A user is marked as
// administrator when its name equals one of these. Without the user list the result is only an
// error, while a failed administrator query still gives a report.
const char* const CheckUsersTool::USERS_SCRIPT =
    "Get-LocalUser | Select-Object Name, Enabled, LastLogon, PasswordExpires, PasswordLastSet, "
    "Description | ConvertTo-Json -Depth 2";

// The group's name follows the Windows display language, so the Spanish name is tried first and
// the English one is the fallback.
const char* const CheckUsersTool::ADMINS_SCRIPT =
    "$g = if (Get-LocalGroup -Name 'Administradores' -EA SilentlyContinue) {'Administradores'} "
    "else {'Administrators'}; (Get-LocalGroupMember -Group $g -ErrorAction SilentlyContinue).Name "
    "-join ','";

// Expects a null pointer for a missing key and gives "Never" for it, as for any value that is not
// truthy.
std::string CheckUsersTool::_windows_text(const json* value) {
  if (value == nullptr || !truthy(*value)) return "Never";
  if (value->is_string()) return value->get<std::string>();
  // False has already returned above, so only true gets here.
  if (value->is_boolean()) return "True";
  // A date PowerShell wrote as an object carries its text form in "DateTime".
  if (value->is_object()) {
    auto it = value->find("DateTime");
    if (it != value->end() && it->is_string()) return it->get<std::string>();
  }
  return json_text(*value);  // numbers in decimal form; anything else as its JSON text
}

json CheckUsersTool::_windows_user(const json& record) {
  auto find = [&](const char* key) -> const json* {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  json user = json::object();
  user["name"] = support::member_or_empty(record, "Name");
  const json* enabled = find("Enabled");
  user["enabled"] = enabled ? *enabled : json(false);
  user["last_logon"] = _windows_text(find("LastLogon"));
  user["password_expires"] = _windows_text(find("PasswordExpires"));
  user["password_last_set"] = _windows_text(find("PasswordLastSet"));
  user["description"] = support::member_or_empty(record, "Description");
  return user;
}

// "PC\alice, PC\bob" gives alice and bob: the part up to the last backslash is cut off because
// Get-LocalUser reports names without it. Empty pieces are dropped, so empty output gives no
// names.
std::vector<std::string> CheckUsersTool::_parse_admin_list(std::string_view output) {
  std::vector<std::string> names;
  const std::string all = text::strip(output);
  std::size_t i = 0;
  while (i <= all.size()) {
    auto j = all.find(',', i);
    if (j == std::string::npos) j = all.size();
    std::string piece = text::strip(std::string_view(all).substr(i, j - i));
    if (!piece.empty()) {
      auto slash = piece.rfind('\\');
      names.push_back(slash == std::string::npos ? piece : piece.substr(slash + 1));
    }
    i = j + 1;
  }
  return names;
}

json CheckUsersTool::_collect_windows(const Host& host) {
  std::vector<json> users;
  try {
    auto run = support::run_child(host, support::powershell_argv(USERS_SCRIPT, false), 15);
    auto records = powershell_records_expected(run);
    support::require_objects(records);
    for (const auto& r : records) users.push_back(_windows_user(r));
  } catch (const std::exception& e) {
    // Returns at once, so totals are not reported for a list that could not be read.
    return json{{"error", "Failed to list users: " + net::error_text(e)}};
  }

  std::vector<std::string> admins;
  try {
    auto run = support::run_child(host, support::powershell_argv(ADMINS_SCRIPT, false), 10);
    if (run.exit_code == 0) admins = _parse_admin_list(run.stdout_text);
  } catch (const std::exception&) {
    // no administrator list: nobody is marked
  }

  json list = json::array();
  std::int64_t active = 0;
  for (auto& u : users) {
    bool is_admin = false;
    // The comparison is exact, including case, and a name that is not a string is never marked.
    if (u["name"].is_string())
      for (const auto& a : admins) is_admin = is_admin || a == u["name"].get<std::string>();
    u["is_admin"] = is_admin;
    if (truthy(u["enabled"])) ++active;
    list.push_back(std::move(u));
  }
  json result = json::object();
  result["total_users"] = static_cast<std::int64_t>(list.size());
  result["active_users"] = active;
  result["admin_users"] = admins;
  result["users"] = std::move(list);
  return result;
}

}  // namespace velarix::tools
