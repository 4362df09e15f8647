#pragma once
// check_usb_devices: present USB and portable devices, and the USB storage history (on Linux
// the USB devices the kernel logged).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class CheckUsbDevicesTool : public BaseTool {
 public:
  // The entry points of the systems the declaration names.
  boost::asio::awaitable<json> on_windows(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_darwin(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_linux(ToolContext ctx, json params);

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

  // Linux (check_usb_devices/linux.cpp): present devices from sysfs, the history from the
  // kernel's log files or, where the journal is the system's log, from journalctl.
  // Attribute files are at most this large (sysfs reports a page, 4096 bytes, for each).
  static constexpr std::size_t MAX_ATTRIBUTE_BYTES = std::size_t(64) << 10;
  // Larger log files are not read.
  static constexpr std::size_t MAX_LOG_BYTES = std::size_t(256) << 20;
  // Kernel messages kept, and distinct devices reported, from the logs.
  static constexpr std::size_t MAX_LOG_EVENTS = 100000;
  static constexpr std::size_t MAX_HISTORY_DEVICES = 1000;

  // One device of /sys/bus/usb/devices: its kernel name ("1-1.2") and attribute texts.
  struct SysfsDevice {
    std::string name;
    std::string vendor_id, product_id, manufacturer, product, serial, speed;
    bool storage = false;  // one of its interfaces is of the mass-storage class (08)
  };
  static json _sysfs_record(const SysfsDevice& device);
  // Reads the devices below the host's root; a failure to list the folder throws, the
  // attributes that cannot be read are told in `notes`.
  static std::vector<SysfsDevice> _read_sysfs(const Host& host, std::vector<std::string>& notes);

  // The kernel's USB messages, in time order, folded into one entry per device.
  class KernelUsbLog {
   public:
    void add_line(std::string_view line);
    void add_text(std::string_view text);
    // The history records, matched against the present devices by serial.
    json records(const json& present) const;
    bool truncated() const { return truncated_; }

   private:
    struct Event {
      std::string time, vendor_id, product_id, product, manufacturer, serial;
      bool storage = false;
    };
    std::vector<Event> events_;
    std::vector<std::pair<std::string, std::size_t>> latest_;  // kernel name -> its event
    Event* event_of(std::string_view device);
    bool truncated_ = false;
  };
  // The kernel log files of the host's root that hold the history, oldest first (one family:
  // kern.log, else messages, else syslog); empty when there are none.
  static std::vector<std::string> _kernel_log_files(const std::vector<std::string>& names);
  static json _collect_linux(const Host& host, bool include_history);
};

extern const ToolDeclaration CHECK_USB_DEVICES_TOOL;

}  // namespace velarix::tools
