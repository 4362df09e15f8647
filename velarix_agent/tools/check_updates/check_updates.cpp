/*
 * Declares check_updates, which takes no parameters, and routes each platform to its collector.
 * The macOS and Linux collectors block and go through run_blocking, while the Windows one is
 * itself awaited.
 */
#include "velarix_agent/tools/check_updates/check_updates.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/host.hpp"

namespace velarix::tools {

const ToolDeclaration CHECK_UPDATES_TOOL{
    "check_updates",
    "Check for pending OS updates (Windows Update or macOS softwareupdate). Reports available "
    "updates, whether a reboot/restart is required, and recently installed updates.",
    R"({"type": "object", "properties": {}})",
    make_tool<CheckUpdatesTool>,
    {.windows = tool_entry<&CheckUpdatesTool::on_windows>,
     .darwin = tool_entry<&CheckUpdatesTool::on_darwin>,
     .linux = tool_entry<&CheckUpdatesTool::on_linux>},
};

boost::asio::awaitable<json> CheckUpdatesTool::on_windows(ToolContext ctx, json) {
  co_return co_await _execute_windows(ctx.host);
}

boost::asio::awaitable<json> CheckUpdatesTool::on_darwin(ToolContext ctx, json) {
  // The lambda holds only a reference, so it can be built inside the co_await; one that owned data
  // would have to be named first, as in check_services.
  co_return co_await run_blocking([&host = ctx.host] { return _collect_macos(host); });
}

boost::asio::awaitable<json> CheckUpdatesTool::on_linux(ToolContext ctx, json) {
  co_return co_await run_blocking([&host = ctx.host] { return _collect_linux(host); });
}

}  // namespace velarix::tools
