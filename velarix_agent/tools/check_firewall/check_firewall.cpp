#include "velarix_agent/tools/check_firewall/check_firewall.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/host.hpp"

namespace velarix::tools {

const ToolDeclaration CHECK_FIREWALL_TOOL{
    "check_firewall",
    "Check the system firewall status (Windows Firewall or macOS Application Firewall). Reports "
    "global enabled/disabled state, stealth mode (macOS), and per-profile rules. Useful for "
    "verifying security posture and finding open holes.",
    R"({"type": "object",
        "properties": {
          "show_rules": {"type": "boolean", "description": "Also list firewall rules. Default: true."}}})",
    make_tool<CheckFirewallTool>,
};

boost::asio::awaitable<json> CheckFirewallTool::execute(ToolContext ctx, json params) {
  const Host& host = ctx.host;
  // A system without a branch gets its answer before any parameter is read.
  if (host.os_name != "Windows" && host.os_name != "Darwin" && host.os_name != "Linux")
    co_return unsupported_os_result(host.os_name);
  const bool show_rules = param_truthy(params, "show_rules", true);
  if (host.os_name == "Windows") co_return co_await _execute_windows(host, show_rules);
  if (host.os_name == "Darwin")
    co_return co_await run_blocking([&host, show_rules] { return _collect_macos(host, show_rules); });
  if (host.os_name == "Linux")
    co_return co_await run_blocking([&host, show_rules] { return _collect_linux(host, show_rules); });
  co_return unsupported_os_result(host.os_name);
}

}  // namespace velarix::tools
