#pragma once
// check_updates: update hygiene. Windows: the pending-reboot mark of Windows Update and the
// five newest hot-fixes (two awaited PowerShell runs); macOS: softwareupdate's pending list
// and its install history; Linux: the upgrades the package manager computes from its local
// lists (apt-get's simulation, dnf's cache) and the newest installs of dpkg's log.
#include <string>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

inline constexpr const char* REBOOT_CHECK_SCRIPT =
    "if (Test-Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto "
    "Update\\RebootRequired') { 'REBOOT_REQUIRED' } else { 'NO_REBOOT' }";
inline constexpr const char* HOTFIX_SCRIPT =
    "Get-HotFix | Sort-Object InstalledOn -Descending | Select-Object -First 5 | ForEach-Object "
    "{ \"$($_.HotFixID)|$($_.Description)|$($_.InstalledOn)\" }";

// The hot-fix entries of the script's output: {"id", "description", "installed_on"} per
// line of at least three "|"-separated fields.
json hotfix_entries(std::string_view output);

// What "softwareupdate -l --no-scan" reported (its stdout followed by its stderr).
struct PendingUpdates {
  json available = json::array();  // [{"label", "title"}, ...]
  bool reboot_required = false;
  json raw_message = nullptr;  // "No new software available." or null
};
PendingUpdates parse_pending_updates(std::string_view text);
// The first five install lines of "softwareupdate --history" (after its two header lines).
json history_entries(std::string_view output);

// Linux. The upgrades of "apt-get -s dist-upgrade": {"label": package, "title": the "Inst"
// line, "security": whether a source it comes from is a security archive}, in output order.
json apt_simulated_upgrades(std::string_view output);
// apt-get's "N upgraded, N newly installed, ..." line; "" when there is none.
std::string apt_summary_line(std::string_view output);
// The updates of "dnf check-update" (same entries; security when the repository says so).
json dnf_check_update_entries(std::string_view output);
// The package installs and upgrades of dpkg.log text, oldest first: the lines
// "<date> <time> install|upgrade <package> <old> <new>".
std::vector<std::string> dpkg_log_installs(std::string_view log);
// The same from apt's history.log, one line per package in dpkg.log's form:
// "<date> <time> upgrade <package> <old> <new>" ("install <package> <none> <new>").
std::vector<std::string> apt_history_installs(std::string_view log);

class CheckUpdatesTool : public BaseTool {
 public:
  // The entry points of the systems the declaration names.
  boost::asio::awaitable<json> on_windows(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_darwin(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_linux(ToolContext ctx, json params);

  static boost::asio::awaitable<json> _execute_windows(const Host& host);  // on the loop
  static json _collect_macos(const Host& host);                             // blocking
  static json _collect_linux(const Host& host);                             // blocking
};

extern const ToolDeclaration CHECK_UPDATES_TOOL;

}  // namespace velarix::tools
