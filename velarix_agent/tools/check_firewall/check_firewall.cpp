/*
 * Declares the check_firewall tool and routes each call to the collector of the platform it runs
 * on. Each handler first reads show_rules, which counts as true when the caller leaves it out. The
 * Windows path awaits another coroutine, while the macOS and Linux collectors block and so go
 * through run_blocking.
 */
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
    {.windows = tool_entry<&CheckFirewallTool::on_windows>,
     .darwin = tool_entry<&CheckFirewallTool::on_darwin>,
     .linux = tool_entry<&CheckFirewallTool::on_linux>},
};

boost::asio::awaitable<json> CheckFirewallTool::on_windows(ToolContext ctx, json params) {
  co_return co_await _execute_windows(ctx.host, param_truthy(params, "show_rules", true));
}

boost::asio::awaitable<json> CheckFirewallTool::on_darwin(ToolContext ctx, json params) {
  // The job borrows the host through ctx instead of copying it, so this coroutine has to stay
  // suspended on the co_await until the job is done.
  auto job = [&host = ctx.host, show_rules = param_truthy(params, "show_rules", true)] {
    return _collect_macos(host, show_rules);
  };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<json> CheckFirewallTool::on_linux(ToolContext ctx, json params) {
  auto job = [&host = ctx.host, show_rules = param_truthy(params, "show_rules", true)] {
    return _collect_linux(host, show_rules);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velarix::tools
