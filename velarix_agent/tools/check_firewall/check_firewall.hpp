#pragma once
// check_firewall: whether the host firewall is on. Windows: the three Windows Firewall
// profiles (netsh) and up to 50 enabled inbound allow rules (PowerShell); macOS: the
// Application Firewall's settings and per-application rules (socketfilterfw).
#include <string>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

inline constexpr const char* SOCKETFILTERFW = "/usr/libexec/ApplicationFirewall/socketfilterfw";
inline constexpr const char* FIREWALL_RULES_SCRIPT =
    "Get-NetFirewallRule -Direction Inbound -Enabled True -Action Allow | Select-Object -First 50 "
    "DisplayName, Profile, Protocol, LocalPort, RemoteAddress | ConvertTo-Json -Depth 2";

// Whether a profile's "netsh advfirewall show <profile> state" output says it is on: "ON"
// as a whole word in any letter case. (A substring test would answer yes for headers such
// as "CONFIGURACIÓN" or an error text with "OPERATION".)
bool netsh_state_on(std::string_view output);
// The rule entries of Get-NetFirewallRule's JSON output; JsonSyntaxError for bad JSON,
// std::runtime_error for an element that is not an object.
json firewall_rule_entries(std::string_view output);
// The macOS global-state rule: "enabled" in the lower-cased text and no "disabled".
bool global_state_enabled(const std::string& global_state);
// The application rules of "socketfilterfw --listapps" output: [{"app", "action"}, ...].
json listapps_entries(std::string_view output);

class CheckFirewallTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) override;

  static boost::asio::awaitable<json> _execute_windows(const Host& host, bool show_rules);
  static json _collect_macos(const Host& host, bool show_rules);  // blocking
};

extern const ToolDeclaration CHECK_FIREWALL_TOOL;

}  // namespace velarix::tools
