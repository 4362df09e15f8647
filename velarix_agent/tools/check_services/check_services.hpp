#pragma once
// check_services: the services and their state. Windows: the services of the Service
// Control Manager through the facility; macOS: the launchd jobs "launchctl list" shows.
// Linux: systemd's services (systemctl when systemd runs, the unit files on disk when it
// does not, state "unknown") and the SysV init scripts no unit replaces (linux.cpp).
// Filtered by state and by a name substring, sorted by lower-cased name.
#include <optional>
#include <string>
#include <vector>

#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

// The state filter: "running" and "stopped" keep entries of exactly that status; any other
// value ("all", an unknown word, null, ...) keeps every entry.
bool state_keeps(const json& state, const std::string& status);

// The Windows entries, filtered (`name_filter` lower case; "" keeps all) and sorted by
// lower-cased display name (stable).
json windows_service_entries(const std::vector<ServiceInfo>& services, const json& state,
                             const std::string& name_filter);

// The jobs of "launchctl list" output, filtered and sorted by lower-cased label (stable).
json launchctl_service_entries(std::string_view output, const json& state,
                               const std::string& name_filter);

// One Linux service with systemd's words for its states.
struct LinuxService {
  std::string name;
  std::string description;
  std::string load_state;
  std::string active_state;
  std::string sub_state;
  std::string unit_file_state;
  std::string user;  // "" for the manager's default (root)
  bool dynamic_user = false;
  std::optional<long long> pid;  // the main process, when there is one
};

// The blocks of "systemctl show" output (Key=value lines, a blank line between units).
std::vector<LinuxService> parse_systemctl_show(std::string_view output);
// The unit names of "systemctl list-units/list-unit-files --plain --no-legend" output (the
// first column; a leading state mark is skipped), templates ("x@.service") left out.
std::vector<std::string> systemctl_unit_names(std::string_view output);
// The services the unit files and init scripts below the Host's root describe (systemd
// not running): states "unknown", the enabled state from the links on disk.
std::vector<LinuxService> disk_services(const Host& host);
// The entries of those services, filtered and sorted by lower-cased name (stable).
json linux_service_entries(const std::vector<LinuxService>& services, const json& state,
                           const std::string& name_filter);

class CheckServicesTool : public BaseTool {
 public:
  // The entry points of the systems the declaration names.
  boost::asio::awaitable<json> on_windows(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_darwin(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_linux(ToolContext ctx, json params);

  // Blocking. (check_services/windows.cpp, darwin.cpp)
  static json _execute_windows(const Host& host, const json& state, const std::string& name_filter);
  static json _execute_macos(const Host& host, const json& state, const std::string& name_filter);
  static json _execute_linux(const Host& host, const json& state, const std::string& name_filter);
};

extern const ToolDeclaration CHECK_SERVICES_TOOL;

}  // namespace velarix::tools
