#pragma once
// check_updates: update hygiene. Windows: the pending-reboot mark of Windows Update and the
// five newest hot-fixes (two awaited PowerShell runs); macOS: softwareupdate's pending list
// and its install history.
#include <string>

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

class CheckUpdatesTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) override;

  static boost::asio::awaitable<json> _execute_windows(const Host& host);  // on the loop
  static json _collect_macos(const Host& host);                             // blocking
};

extern const ToolDeclaration CHECK_UPDATES_TOOL;

}  // namespace velarix::tools
