/*
 * Lists installed programs through one coroutine per system, which the declaration binds to
 * Windows, macOS and Linux. Each reads the name filter from the request, packs it with the host
 * into a job, and awaits that job through run_blocking. The collector's JSON is the result.
 */
#include "velarix_agent/tools/check_installed_software/check_installed_software.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

// The last member ties each system to its entry point, so the handlers do not test os_name
// themselves.
const ToolDeclaration CHECK_INSTALLED_SOFTWARE_TOOL{
    "check_installed_software",
    "List installed software on the machine (Windows / macOS). Shows name, version, publisher "
    "(where available), and install date. Can filter by name. Useful for software inventory, "
    "finding outdated applications, or unwanted programs.",
    R"({"type": "object", "properties": {"filter_name": {"type": "string", "description": "Search filter for program name (case-insensitive)."}}})",
    make_tool<CheckInstalledSoftwareTool>,
    {.windows = tool_entry<&CheckInstalledSoftwareTool::on_windows>,
     .darwin = tool_entry<&CheckInstalledSoftwareTool::on_darwin>,
     .linux = tool_entry<&CheckInstalledSoftwareTool::on_linux>},
};

std::string CheckInstalledSoftwareTool::_name_filter(const json& params) {
  auto p = param(params, "filter_name");
  if (!p || p->is_null()) return "";
  // A number or list is refused rather than converted; absent or null has already returned ""
  // above.
  if (!p->is_string())
    throw ParameterError("filter_name must be a string, not " + json_type_name(*p));
  return text::to_lower(p->get<std::string>());
}

// (the jobs are named outside the co_await: g++ 12 mishandles temporaries inside it)
boost::asio::awaitable<json> CheckInstalledSoftwareTool::on_windows(ToolContext ctx, json params) {
  // _name_filter runs while the job is being built, so a ParameterError is thrown before any work
  // reaches run_blocking.
  auto job = [&host = ctx.host, filter = _name_filter(params)] { return _collect_windows(host, filter); };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<json> CheckInstalledSoftwareTool::on_darwin(ToolContext ctx, json params) {
  // host is captured by reference; ctx, a by-value parameter, stays in the coroutine frame during
  // the await.
  auto job = [&host = ctx.host, filter = _name_filter(params)] { return _collect_macos(host, filter); };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<json> CheckInstalledSoftwareTool::on_linux(ToolContext ctx, json params) {
  auto job = [&host = ctx.host, filter = _name_filter(params)] { return _collect_linux(host, filter); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velarix::tools
