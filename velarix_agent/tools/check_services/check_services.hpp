#pragma once
// check_services: the services and their state. Windows: the services of the Service
// Control Manager through the facility; macOS: the launchd jobs "launchctl list" shows.
// Filtered by state and by a name substring, sorted by lower-cased name.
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

class CheckServicesTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) override;

  // Blocking. (check_services/windows.cpp, darwin.cpp)
  static json _execute_windows(const Host& host, const json& state, const std::string& name_filter);
  static json _execute_macos(const Host& host, const json& state, const std::string& name_filter);
};

extern const ToolDeclaration CHECK_SERVICES_TOOL;

}  // namespace velarix::tools
