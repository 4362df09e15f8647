// check_users on macOS: the accounts of the local directory through dscl.
#include <cctype>
#include <exception>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/check_users/check_users.hpp"

namespace velarix::tools {

// Lists macOS accounts by running dscl once for the names, once for the admin group and once per
// remaining account. The two parsers turn its text into an attribute map and a set of names, which
// _collect_macos joins into user entries. In the attribute parser, a line that starts without a
// space opens an attribute, and later indented lines are appended to it, so "RealName:" followed
// by " Ada Test" gives "Ada Test". The pointer to the current value stays valid as attributes are
// added, because std::map does not move its elements.
std::map<std::string, std::string> CheckUsersTool::_parse_dscl_attributes(std::string_view output) {
  std::map<std::string, std::string> attrs;
  std::string* current = nullptr;
  for (const auto& line : support::lines_of(output)) {
    if (!line.empty() && line.front() != ' ') {
      const auto colon = line.find(':');
      const std::string name = text::strip(std::string_view(line).substr(0, colon));
      const std::string value =
          colon == std::string::npos ? "" : text::strip(std::string_view(line).substr(colon + 1));
      current = &(attrs[name] = value);
    } else if (current != nullptr) {
      const std::string more = text::strip(line);
      if (!more.empty()) *current = text::strip(*current + " " + more);
    }
  }
  return attrs;
}

// Text that does not start with the "GroupMembership:" label yields an empty set, so an error
// message is never split into names. Repeated names collapse in the set.
std::set<std::string> CheckUsersTool::_parse_group_membership(std::string_view output) {
  std::set<std::string> names;
  const std::string t = text::strip(output);
  if (t.rfind("GroupMembership:", 0) != 0) return names;
  const std::string rest = t.substr(t.find(':') + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    std::size_t j = i;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
    // With trailing whitespace, the last pass finds no word and j equals i; this check keeps an
    // empty name out.
    if (j > i) names.insert(rest.substr(i, j - i));
    i = j;
  }
  return names;
}

json CheckUsersTool::_collect_macos(const Host& host) {
  std::vector<std::string> accounts;
  try {
    auto run = support::run_child(host, {"dscl", ".", "-list", "/Users"}, 10);
    for (const auto& line : support::lines_of(run.stdout_text)) {
      std::string name = text::strip(line);
      if (!name.empty()) accounts.push_back(std::move(name));
    }
  } catch (const std::exception& e) {
    // Without the account list there is nothing to report, so this failure ends the call. Later
    // failures cost only the admin names or a single account.
    return json{{"error", "dscl failed: " + net::error_text(e)}};
  }

  std::set<std::string> admins;
  try {
    auto run = support::run_child(host, {"dscl", ".", "-read", "/Groups/admin", "GroupMembership"}, 10);
    admins = _parse_group_membership(run.stdout_text);
  } catch (const std::exception&) {
    // the set stays empty
  }

  json users = json::array();
  for (const auto& name : accounts) {
    // front() is valid because empty names were dropped when the list was built. Skipping here
    // also saves a dscl run for each of these accounts.
    if (name.front() == '_' || name == "daemon" || name == "nobody") continue;
    std::map<std::string, std::string> attrs;
    try {
      auto run = support::run_child(host,
                                  {"dscl", ".", "-read", "/Users/" + name, "UniqueID", "RealName",
                                   "NFSHomeDirectory", "UserShell", "AccountPolicyData"},
                                  5);
      attrs = _parse_dscl_attributes(run.stdout_text);
    } catch (const std::exception&) {
      continue;  // an unreadable account is left out
    }
    auto attr = [&](const char* key) {
      auto it = attrs.find(key);
      return it == attrs.end() ? std::string() : it->second;
    };
    json uid = nullptr;
    if (auto n = parse_int_text(attr("UniqueID"))) uid = *n;
    // Drops uids below 500 except root's: 200 is left out, 501 is kept. An account whose UniqueID
    // is missing or not a number keeps a null uid and is not filtered.
    if (uid.is_number_integer() && uid.get<std::int64_t>() < 500 && name != "root") continue;
    json u = json::object();
    u["name"] = name;
    u["uid"] = uid;
    u["real_name"] = attr("RealName");
    u["home"] = attr("NFSHomeDirectory");
    u["shell"] = attr("UserShell");
    // root is tested by name because it joins the set only after this loop, and the group query
    // may have failed.
    u["is_admin"] = admins.count(name) > 0 || name == "root";
    u["enabled"] = true;
    users.push_back(std::move(u));
  }
  // The set keeps root from being listed twice and gives admin_users in sorted order. That list
  // may name accounts that were filtered out of users.
  admins.insert("root");
  json result = json::object();
  result["total_users"] = static_cast<std::int64_t>(users.size());
  result["active_users"] = static_cast<std::int64_t>(users.size());
  result["admin_users"] = json(std::vector<std::string>(admins.begin(), admins.end()));
  result["users"] = std::move(users);
  return result;
}

}  // namespace velarix::tools
