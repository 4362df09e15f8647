// check_usb_devices on macOS: the devices of system_profiler's USB tree.
#include <exception>
#include <utility>

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/check_usb_devices/check_usb_devices.hpp"

namespace velarix::tools {

// Returns one flat list for the whole tree: an item's own record comes before those of the devices
// below it. Anything but an array gives an empty list.
std::vector<json> CheckUsbDevicesTool::_walk(const json& items) {
  std::vector<json> records;
  // Depth first, in array order, without recursion: a stack of (array, next index).
  std::vector<std::pair<const json*, std::size_t>> stack;
  if (items.is_array()) stack.emplace_back(&items, 0);
  while (!stack.empty()) {
    auto& [array, index] = stack.back();
    if (index >= array->size()) {
      stack.pop_back();
      continue;
    }
    // The index is advanced before children are pushed, because emplace_back may reallocate the
    // stack and leave `array` and `index` dangling. `item` lies in the JSON tree and stays valid.
    const json& item = (*array)[index++];
    if (!item.is_object()) continue;
    const std::string name = support::string_member(item, "_name");
    // An item such as "USB 3.1 Bus" gets no record, yet its "_items" are still walked below, so
    // the devices attached to it are found.
    if (!name.empty() && name.rfind("USB ", 0) != 0) {
      auto media = item.find("Media");
      // An empty "Media" array does not make a device storage.
      const bool storage = media != item.end() && media->is_array() && !media->empty();
      auto maker = item.find("manufacturer");
      json r = json::object();
      r["name"] = name;
      r["class"] = storage ? "Storage" : "USB";
      r["status"] = "OK";
      r["instance_id"] = support::member_or_empty(item, "product_id");
      r["manufacturer"] = maker != item.end() && truthy(*maker) ? *maker : support::member_or_empty(item, "vendor_id");
      r["serial"] = support::member_or_empty(item, "serial_num");
      r["speed"] = support::member_or_empty(item, "device_speed");
      r["currently_connected"] = true;
      records.push_back(std::move(r));
    }
    auto children = item.find("_items");
    // The outermost array takes one of the 32 places, and deeper children are left out without an
    // error.
    if (children != item.end() && children->is_array() && stack.size() < MAX_TREE_DEPTH)
      stack.emplace_back(&*children, 0);
  }
  return records;
}

json CheckUsbDevicesTool::_collect_macos(const Host& host) {
  std::vector<json> records;
  try {
    auto run = support::run_child(host, {"system_profiler", "-json", "SPUSBDataType"}, 20);
    // Blank output counts as a failure even with exit status 0, since there would be nothing to
    // parse.
    if (run.exit_code != 0 || text::strip(run.stdout_text).empty())
      return json{{"error", "system_profiler failed: " + text::strip(run.stderr_text)}};
    const json data = parse_json_message(run.stdout_text);
    if (data.is_object()) {
      auto tree = data.find("SPUSBDataType");
      // Without this key the records stay empty and the result reports zero devices, not an error.
      if (tree != data.end()) records = _walk(*tree);
    }
  } catch (const std::exception& e) {
    return json{{"error", "system_profiler failed: " + net::error_text(e)}};
  }
  std::int64_t storage = 0;
  json devices = json::array();
  for (auto& r : records) {
    // The class has to be read before the record is moved into the array.
    if (r["class"] == "Storage") ++storage;
    devices.push_back(std::move(r));
  }
  json result = json::object();
  result["currently_connected"] = static_cast<std::int64_t>(devices.size());
  result["storage_devices_connected"] = storage;
  result["history_entries"] = 0;
  result["current_devices"] = std::move(devices);
  result["device_history"] = json::array();
  return result;
}

}  // namespace velarix::tools
