// check_firewall on Windows: netsh for the three profiles, PowerShell for the rules; each
// child on the worker pool, one after the other.
#include "velarix_agent/async.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_firewall/check_firewall.hpp"
#include "velarix_agent/tools/output_lines.hpp"
#include "velarix_agent/tools/powershell.hpp"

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

TextRunResult blocking_text_run(const Host& host, std::vector<std::string> argv, int seconds) {
  RunOptions o;
  o.timeout = std::chrono::seconds(seconds);
  o.creation_flags = NO_WINDOW(host);
  return run_text(*host.runner, host.os_name, argv, o);
}

}  // namespace

bool netsh_state_on(std::string_view output) { return has_word(output, "on"); }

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

boost::asio::awaitable<json> CheckFirewallTool::_execute_windows(const Host& host, bool show_rules) {
  json profiles = json::object();
  bool all_on = true;
  static const char* const PROFILES[] = {"domainprofile", "privateprofile", "publicprofile"};
  for (const char* word : PROFILES) {
    json state = json::object();
    try {
      const std::vector<std::string> argv = {"netsh", "advfirewall", "show", word, "state"};
      TextRunResult r = co_await run_blocking([&host, argv] { return blocking_text_run(host, argv, 10); });
      const bool on = netsh_state_on(r.stdout_text);
      state["enabled"] = on;
      state["raw"] = text::strip(r.stdout_text);
      all_on = all_on && on;
    } catch (const std::exception& e) {
      state["enabled"] = nullptr;
      state["error"] = net::error_text(e);
      all_on = false;
    }
    std::string key = word;
    key.erase(key.size() - 7);  // "profile"
    profiles[key] = std::move(state);
  }
  json rules = json::array();
  if (show_rules) {
    try {
      const std::vector<std::string> argv = {"powershell", "-Command", FIREWALL_RULES_SCRIPT};
      TextRunResult r = co_await run_blocking([&host, argv] { return blocking_text_run(host, argv, 30); });
      if (r.exit_code == 0) rules = firewall_rule_entries(r.stdout_text);
    } catch (const std::exception& e) {
      rules = json::array({json{{"error", net::error_text(e)}}});
    }
  }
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
