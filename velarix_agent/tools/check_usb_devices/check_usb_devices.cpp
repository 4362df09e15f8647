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
};

boost::asio::awaitable<json> CheckUsbDevicesTool::execute(ToolContext ctx, json params) {
  const Host& host = ctx.host;
  if (host.os_name == "Darwin") co_return co_await run_blocking([&host] { return _collect_macos(host); });
  if (host.os_name == "Linux") {
    const bool history = param_truthy(params, "include_history", true);
    auto job = [&host, history] { return _collect_linux(host, history); };
    co_return co_await run_blocking(std::move(job));
  }
  if (host.os_name != "Windows") co_return unsupported_os_result(host.os_name);
  const bool include_history = param_truthy(params, "include_history", true);
  json present = co_await run_blocking([&host] { return _collect_present(host); });
  json history = json::array();
  if (include_history) {
    // (named outside the co_await: g++ 12 mishandles temporaries inside it)
    auto job = [&host, &present] { return _collect_history(host, present); };
    history = co_await run_blocking(std::move(job));
  }
  co_return _result(std::move(present), std::move(history));
}

}  // namespace velarix::tools
