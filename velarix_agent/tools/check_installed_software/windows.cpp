// check_installed_software on Windows: the machine-wide uninstall key, both registry views.
#include <exception>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/check_installed_software/check_installed_software.hpp"
#include "velarix_agent/tools/support/powershell.hpp"

namespace velarix::tools {

// The Wow6432Node key is where 64-bit Windows keeps the entries of 32-bit programs. Entries
// without a DisplayName are dropped before sorting, and the selected property names are the ones
// _collect_windows reads back.
const char* const CheckInstalledSoftwareTool::UNINSTALL_SCRIPT =
    "Get-ItemProperty HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*, "
    "HKLM:\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\* | "
    "Where-Object { $_.DisplayName } | Select-Object DisplayName, DisplayVersion, Publisher, "
    "InstallDate | Sort-Object DisplayName | ConvertTo-Json -Depth 2";

// There is a single source here, so a failure replaces the whole result with an error object
// instead of adding an _error entry to a partial list. The output is checked before the first
// record is built.
json CheckInstalledSoftwareTool::_collect_windows(const Host& host, const std::string& filter) {
  json programs = json::array();
  try {
    auto run = support::run_child(host, support::powershell_argv(UNINSTALL_SCRIPT, false), 30);
    auto records = powershell_records_expected(run);
    support::require_objects(records);
    for (const auto& r : records) {
      // The filter needs text, so it reads the name through string_member, while the record takes
      // the member itself.
      if (!support::name_passes(support::string_member(r, "DisplayName"), filter)) continue;
      json p = json::object();
      p["name"] = support::member_or_empty(r, "DisplayName");
      p["version"] = support::member_or_empty(r, "DisplayVersion");
      p["publisher"] = support::member_or_empty(r, "Publisher");
      p["install_date"] = support::member_or_empty(r, "InstallDate");
      programs.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    return json{{"error", "Failed to list installed software: " + net::error_text(e)}};
  }
  json result = json::object();
  // Counts only the records that passed the filter, and does so before the array is moved.
  result["total_programs"] = static_cast<std::int64_t>(programs.size());
  result["programs"] = std::move(programs);
  return result;
}

}  // namespace velarix::tools
