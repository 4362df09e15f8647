// check_firewall on Windows: netsh for the three profiles, PowerShell for the rules; each
// child on the worker pool, one after the other.
#include "velarix_agent/async.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_firewall/check_firewall.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"
#include "velarix_agent/tools/support/powershell.hpp"

namespace velarix::tools {

namespace {

// A member as text: a string unchanged, a number in decimal, absent or null "", anything
// else (booleans, arrays, objects) as its JSON text.
std::string member_text(const json& rule, const char* key) {
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return json_text(*it);
}

}  // namespace

namespace {

// netsh writes the state value in the display language: "ON" in English, "ACTIVADO",
// "EIN", "ACTIV\u00c9", ... elsewhere (compared lower-cased).
const char* const ON_WORDS[] = {"on",      "activado", "activada", "ein",   "activ\xc3\xa9",
                                "actif",   "attivato", "attivo",   "ativado", "ligado",
                                "aan",     "p\xc3\xa5"};

// The last word of a line (letters and digits), lower-cased.
std::string last_word(std::string_view line) {
  std::string word, current;
  text::for_each_code_point(text::to_lower(line), [&](char32_t cp) {
    if (text::is_alnum(cp)) {
      text::append_utf8(current, cp);
    } else if (!current.empty()) {
      word = std::move(current);
      current.clear();
    }
  });
  return current.empty() ? word : current;
}

bool is_dashes(std::string_view line) {
  const std::string stripped = text::strip(line);
  return stripped.size() >= 3 && stripped.find_first_not_of('-') == std::string::npos;
}

}  // namespace

bool netsh_state_on(std::string_view output) {
  // The state is the value on the line under the dashes, whatever the language.
  const std::vector<std::string> lines = output_lines(output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!is_dashes(lines[i - 1])) continue;
    const std::string value = last_word(lines[i]);
    for (const char* on : ON_WORDS)
      if (value == on) return true;
    return false;
  }
  // Without that layout (an error text, a bare "State ON"): "on" as a whole word.
  return has_word(output, "on");
}

json firewall_rule_entries(std::string_view output) {
  json out = json::array();
  for (const json& rule : powershell_records(output)) {
    if (!rule.is_object()) throw std::runtime_error("firewall rule is not an object: " + json_text(rule));
    json e = json::object();
    auto name = rule.find("DisplayName");
    e["name"] = name == rule.end() ? json("") : *name;
    e["profile"] = member_text(rule, "Profile");
    e["protocol"] = member_text(rule, "Protocol");
    e["local_port"] = member_text(rule, "LocalPort");
    e["remote_address"] = member_text(rule, "RemoteAddress");
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// One profile's state object (blocking).
json profile_state(const Host& host, const char* word) {
  json state = json::object();
  try {
    const TextRunResult r = support::run_child(host, {"netsh", "advfirewall", "show", word, "state"}, 10);
    state["enabled"] = netsh_state_on(r.stdout_text);
    state["raw"] = text::strip(r.stdout_text);
  } catch (const std::exception& e) {
    state["enabled"] = nullptr;
    state["error"] = net::error_text(e);
  }
  return state;
}

// The rule entries, or the one error entry (blocking).
json rule_list(const Host& host) {
  try {
    const TextRunResult r = support::run_child(host, {"powershell", "-Command", FIREWALL_RULES_SCRIPT}, 30);
    return r.exit_code == 0 ? firewall_rule_entries(r.stdout_text) : json::array();
  } catch (const std::exception& e) {
    json failed = json::object();
    failed["error"] = net::error_text(e);
    json out = json::array();
    out.push_back(std::move(failed));
    return out;
  }
}

}  // namespace

// (No braced lists in this coroutine: g++ 12 destroys their temporaries twice across co_await.)
boost::asio::awaitable<json> CheckFirewallTool::_execute_windows(const Host& host, bool show_rules) {
  static const char* const PROFILES[] = {"domainprofile", "privateprofile", "publicprofile"};
  json profiles = json::object();
  bool all_on = true;
  for (const char* word : PROFILES) {
    json state = co_await run_blocking([&host, word] { return profile_state(host, word); });
    all_on = all_on && state["enabled"] == true;
    std::string key = word;
    key.erase(key.size() - 7);  // "profile"
    profiles[key] = std::move(state);
  }
  json rules = json::array();
  if (show_rules) rules = co_await run_blocking([&host] { return rule_list(host); });
  json result = json::object();
  result["platform"] = "windows";
  result["profiles"] = std::move(profiles);
  result["all_profiles_enabled"] = all_on;
  const std::size_t total = rules.size();
  result["inbound_allow_rules"] = std::move(rules);
  result["total_rules"] = total;
  co_return result;
}

}  // namespace velarix::tools
