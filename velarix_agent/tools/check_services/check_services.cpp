#include "velarix_agent/tools/check_services/check_services.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

const ToolDeclaration CHECK_SERVICES_TOOL{
    "check_services",
    "List system services and their status (Windows services or macOS launchd jobs). Can filter "
    "by state (running, stopped, all) or search by name. Useful for finding rogue services, "
    "disabled security services, or troubleshooting service-related issues.",
    R"({"type": "object",
        "properties": {
          "state": {"type": "string", "enum": ["all", "running", "stopped"],
                    "description": "Filter by service state. Default: running."},
          "filter_name": {"type": "string",
                          "description": "Search filter for service name (case-insensitive substring)."}}})",
    make_tool<CheckServicesTool>,
};

bool state_keeps(const json& state, const std::string& status) {
  if (state == "running") return status == "running";
  if (state == "stopped") return status == "stopped";
  return true;
}

boost::asio::awaitable<json> CheckServicesTool::execute(ToolContext ctx, json params) {
  const Host& host = ctx.host;
  // A system without a branch gets its answer before any parameter is read.
  if (host.os_name != "Windows" && host.os_name != "Darwin" && host.os_name != "Linux")
    co_return unsupported_os_result(host.os_name);
  // The state is used as given, whatever its type; only an absent one defaults.
  json state = param(params, "state").value_or(json("running"));
  std::string name_filter;
  if (auto f = param(params, "filter_name"); f && !f->is_null()) {
    if (!f->is_string())
      throw ParameterError("filter_name must be a string, not " + json_type_name(*f));
    name_filter = text::to_lower(f->get<std::string>());
  }
  // The jobs are named before the co_await: g++ 12 destroys lambda temporaries that own
  // data twice when they are built inside it.
  if (host.os_name == "Windows") {
    auto job = [&host, state, name_filter] { return _execute_windows(host, state, name_filter); };
    co_return co_await run_blocking(std::move(job));
  }
  if (host.os_name == "Darwin") {
    auto job = [&host, state, name_filter] { return _execute_macos(host, state, name_filter); };
    co_return co_await run_blocking(std::move(job));
  }
  if (host.os_name == "Linux") {
    auto job = [&host, state, name_filter] { return _execute_linux(host, state, name_filter); };
    co_return co_await run_blocking(std::move(job));
  }
  co_return unsupported_os_result(host.os_name);
}

}  // namespace velarix::tools
