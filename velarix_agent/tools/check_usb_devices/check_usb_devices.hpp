#pragma once
// check_usb_devices: present USB and portable devices, and the USB storage history.
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class CheckUsbDevicesTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) override;

  // Windows (check_usb_devices/windows.cpp).
  static const char* const PRESENT_SCRIPT;
  static const char* const HISTORY_SCRIPT;
  static json _present_record(const json& item);
  static json _history_record(const json& item, const json& present);
  static bool _counts_as_storage(const json& record);
  static json _collect_present(const Host& host);
  static json _collect_history(const Host& host, const json& present);
  static json _result(json present, json history);

  // macOS (check_usb_devices/darwin.cpp).
  // Hubs nested deeper than this are not walked (the real tree is a few levels deep).
  static constexpr std::size_t MAX_TREE_DEPTH = 32;
  static json _collect_macos(const Host& host);
  // The device records of system_profiler's USB tree.
  static std::vector<json> _walk(const json& items);
};

extern const ToolDeclaration CHECK_USB_DEVICES_TOOL;

}  // namespace velarix::tools
