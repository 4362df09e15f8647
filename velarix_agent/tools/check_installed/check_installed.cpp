/*
 * Lists installed programs by picking a collector for the host's system. execute turns away other
 * systems, reads the name filter, then awaits the matching collector through run_blocking and
 * returns its JSON unchanged.
 */
#include "velarix_agent/tools/check_installed/check_installed.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

const ToolDeclaration CHECK_INSTALLED_SOFTWARE_TOOL{
    "check_installed_software",
    "List installed software on the machine (Windows / macOS). Shows name, version, publisher "
    "(where available), and install date. Can filter by name. Useful for software inventory, "
    "finding outdated applications, or unwanted programs.",
    R"({"type": "object", "properties": {"filter_name": {"type": "string", "description": "Search filter for program name (case-insensitive)."}}})",
    make_tool<CheckInstalledSoftwareTool>,
};

std::string CheckInstalledSoftwareTool::_name_filter(const json& params) {
  auto p = param(params, "filter_name");
  // Absent and null both mean no filter; "Mail" becomes "mail", and a number throws
  // ParameterError.
  if (!p || p->is_null()) return "";
  if (!p->is_string())
    throw ParameterError("filter_name must be a string, not " + json_type_name(*p));
  return text::to_lower(p->get<std::string>());
}

boost::asio::awaitable<json> CheckInstalledSoftwareTool::execute(ToolContext ctx, json params) {
  const Host& host = ctx.host;
  // Tested before the filter is read, so an unsupported system gets this result even when
  // filter_name has the wrong type.
  if (host.os_name != "Windows" && host.os_name != "Darwin" && host.os_name != "Linux")
    co_return unsupported_os_result(host.os_name);
  std::string filter = _name_filter(params);
  // (the jobs are named outside the co_await: g++ 12 mishandles temporaries inside it)
  if (host.os_name == "Windows") {
    // The filter is copied into the job, but host is a reference and must stay valid until the
    // awaited job ends.
    auto job = [&host, filter] { return _collect_windows(host, filter); };
    co_return co_await run_blocking(std::move(job));
  }
  if (host.os_name == "Linux") {
    auto job = [&host, filter] { return _collect_linux(host, filter); };
    co_return co_await run_blocking(std::move(job));
  }
  // Darwin is the one name left by this point.
  auto job = [&host, filter] { return _collect_macos(host, filter); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velarix::tools
