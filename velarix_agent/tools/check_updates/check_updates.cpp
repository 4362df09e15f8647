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
};

boost::asio::awaitable<json> CheckUpdatesTool::execute(ToolContext ctx, json) {
  const Host& host = ctx.host;
  if (host.os_name == "Windows") co_return co_await _execute_windows(host);
  if (host.os_name == "Darwin") co_return co_await run_blocking([&host] { return _collect_macos(host); });
  if (host.os_name == "Linux") co_return co_await run_blocking([&host] { return _collect_linux(host); });
  co_return unsupported_os_result(host.os_name);
}

}  // namespace velarix::tools
