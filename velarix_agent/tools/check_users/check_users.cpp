/*
 * Declares the check_users tool, which takes no parameters, and maps each of three systems to its
 * own entry point. Each entry point hands the matching blocking collector to run_blocking and
 * awaits its JSON.
 */
#include "velarix_agent/tools/check_users/check_users.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/host.hpp"

namespace velarix::tools {

const ToolDeclaration CHECK_USERS_TOOL{
    "check_users",
    "List local user accounts on the machine (Windows / macOS), showing account status, admin "
    "privileges, and basic metadata. Useful for auditing accounts and finding unauthorized or "
    "stale users.",
    R"({"type": "object", "properties": {}})",
    make_tool<CheckUsersTool>,
    {.windows = tool_entry<&CheckUsersTool::on_windows>,
     .darwin = tool_entry<&CheckUsersTool::on_darwin>,
     .linux = tool_entry<&CheckUsersTool::on_linux>},
};

boost::asio::awaitable<json> CheckUsersTool::on_windows(ToolContext ctx, json) {
  // The lambda holds only a reference to the host. It stays usable because ctx is a by-value
  // parameter, kept in the coroutine frame until the awaited work has finished.
  co_return co_await run_blocking([&host = ctx.host] { return _collect_windows(host); });
}

boost::asio::awaitable<json> CheckUsersTool::on_darwin(ToolContext ctx, json) {
  co_return co_await run_blocking([&host = ctx.host] { return _collect_macos(host); });
}

boost::asio::awaitable<json> CheckUsersTool::on_linux(ToolContext ctx, json) {
  co_return co_await run_blocking([&host = ctx.host] { return _collect_linux(host); });
}

}  // namespace velarix::tools
