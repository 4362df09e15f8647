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
};

boost::asio::awaitable<json> CheckUsersTool::execute(ToolContext ctx, json) {
  const Host& host = ctx.host;
  if (host.os_name == "Windows") co_return co_await run_blocking([&host] { return _collect_windows(host); });
  if (host.os_name == "Darwin") co_return co_await run_blocking([&host] { return _collect_macos(host); });
  if (host.os_name == "Linux") co_return co_await run_blocking([&host] { return _collect_linux(host); });
  co_return unsupported_os_result(host.os_name);
}

}  // namespace velarix::tools
