/*
 * Declares check_services and joins each platform's coroutine entry point to its blocking
 * collector. An entry point first turns the raw parameters into a ServiceFilters, then passes a
 * job holding those filters to run_blocking and returns the JSON the collector builds. state_keeps
 * is shared by the entry builders of the three platforms, so the state filter means the same on
 * each of them.
 */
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
    {.windows = tool_entry<&CheckServicesTool::on_windows>,
     .darwin = tool_entry<&CheckServicesTool::on_darwin>,
     .linux = tool_entry<&CheckServicesTool::on_linux>},
};

// A state that is not a string equals neither word and so keeps everything. Entries between the
// two states pass only the last line: "start_pending" is dropped by "running" and by "stopped",
// but kept by "all".
bool state_keeps(const json& state, const std::string& status) {
  if (state == "running") return status == "running";
  if (state == "stopped") return status == "stopped";
  return true;
}

namespace {

// The parameters every branch reads: the state filter, used as given whatever its type
// (only an absent one defaults), and the name filter, lower-cased.
struct ServiceFilters {
  json state;
  std::string name;
};

ServiceFilters service_filters(const json& params) {
  ServiceFilters f{param(params, "state").value_or(json("running")), {}};
  // A null filter_name counts as absent: the name stays empty, and the entry builders skip the
  // name test.
  if (auto n = param(params, "filter_name"); n && !n->is_null()) {
    if (!n->is_string())
      throw ParameterError("filter_name must be a string, not " + json_type_name(*n));
    // Lower-cased once here, because the entry builders lower-case only the service's side before
    // they search.
    f.name = text::to_lower(n->get<std::string>());
  }
  return f;
}

}  // namespace

// The jobs are named before the co_await: g++ 12 destroys lambda temporaries that own data
// twice when they are built inside it.
boost::asio::awaitable<json> CheckServicesTool::on_windows(ToolContext ctx, json params) {
  // The filters are built in the capture, so a ParameterError is thrown before run_blocking is
  // called. The host is only referenced and must outlive the job.
  auto job = [&host = ctx.host, f = service_filters(params)] {
    return _execute_windows(host, f.state, f.name);
  };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<json> CheckServicesTool::on_darwin(ToolContext ctx, json params) {
  auto job = [&host = ctx.host, f = service_filters(params)] {
    return _execute_macos(host, f.state, f.name);
  };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<json> CheckServicesTool::on_linux(ToolContext ctx, json params) {
  auto job = [&host = ctx.host, f = service_filters(params)] {
    return _execute_linux(host, f.state, f.name);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velarix::tools
