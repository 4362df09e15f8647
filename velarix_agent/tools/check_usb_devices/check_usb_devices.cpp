/*
 * Declares the USB tool to the agent and routes each system's call to its collector on a worker,
 * so that slow system queries don't hold up the coroutine's caller. macOS and Linux hand
 * everything to one collector that returns the finished result. Windows gathers in two steps,
 * present devices first and then the optional history, which is matched against them, and merges
 * both at the end.
 */
#include "velarix_agent/tools/check_usb_devices/check_usb_devices.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

const ToolDeclaration CHECK_USB_DEVICES_TOOL{
    "check_usb_devices",
    "List USB and portable devices connected to the Windows machine, including currently "
    "connected and recently connected (history from registry). Shows device type, manufacturer, "
    "serial number, and first/last connection time. Useful for detecting unauthorized storage "
    "devices or data exfiltration attempts.",
    R"({"type": "object", "properties": {"include_history": {"type": "boolean", "description": "Include devices from registry history (not currently connected). Default true.", "default": true}}})",
    make_tool<CheckUsbDevicesTool>,
    {.windows = tool_entry<&CheckUsbDevicesTool::on_windows>,
     .darwin = tool_entry<&CheckUsbDevicesTool::on_darwin>,
     .linux = tool_entry<&CheckUsbDevicesTool::on_linux>},
};

boost::asio::awaitable<json> CheckUsbDevicesTool::on_darwin(ToolContext ctx, json) {
  co_return co_await run_blocking([&host = ctx.host] { return _collect_macos(host); });
}

boost::asio::awaitable<json> CheckUsbDevicesTool::on_linux(ToolContext ctx, json params) {
  // The flag is read here and copied into the job, while the host is captured by reference; ctx
  // stays in the coroutine frame until the awaited job is done.
  auto job = [&host = ctx.host, history = param_truthy(params, "include_history", true)] {
    return _collect_linux(host, history);
  };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<json> CheckUsbDevicesTool::on_windows(ToolContext ctx, json params) {
  const Host& host = ctx.host;
  const bool include_history = param_truthy(params, "include_history", true);
  json present = co_await run_blocking([&host] { return _collect_present(host); });
  json history = json::array();
  if (include_history) {
    // (named outside the co_await: g++ 12 mishandles temporaries inside it)
    auto job = [&host, &present] { return _collect_history(host, present); };
    // The job borrows `present`, so it may be moved from only after this await has finished.
    history = co_await run_blocking(std::move(job));
  }
  co_return _result(std::move(present), std::move(history));
}

}  // namespace velarix::tools
