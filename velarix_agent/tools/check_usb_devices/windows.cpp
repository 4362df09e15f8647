// check_usb_devices on Windows: present devices and the USB mass-storage history.
#include <exception>

#include "velarix_agent/json_text.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/check_usb_devices/check_usb_devices.hpp"
#include "velarix_agent/tools/support/powershell.hpp"

namespace velarix::tools {

// Runs two PowerShell queries and shapes their JSON into one answer about connected devices and
// USB storage history. The collectors pass a script to a child process, parse its output and map
// each item to a flat record. The present list has to be collected first, because each history
// record is matched against it to decide whether that device is still plugged in. _result then
// counts both lists and joins them. A failed query becomes a list holding one error object, so the
// other half can still be reported.
const char* const CheckUsbDevicesTool::PRESENT_SCRIPT =
    "$devices = Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue |\n"
    "    Where-Object { $_.Class -in @('DiskDrive','USB','WPD','Bluetooth','Net') -or $_.InstanceId -like 'USB\\*' } |\n"
    "    Select-Object @{N='Name';E={$_.FriendlyName}},\n"
    "        @{N='Class';E={$_.Class}},\n"
    "        @{N='Status';E={$_.Status}},\n"
    "        @{N='InstanceId';E={$_.InstanceId}},\n"
    "        @{N='Manufacturer';E={$_.Manufacturer}}\n"
    "$devices | ConvertTo-Json -Depth 2\n";

// Walks two registry levels: device type keys, then one key per device. The outer $_ is saved in
// $classKey and $deviceKey because each nested ForEach-Object rebinds it. The -replace drops only
// the last "&" segment of the key name, so "4C53000123&0" becomes "4C53000123". If several subkeys
// hold a time, the last one read wins. A missing USBSTOR key prints nothing at all.
const char* const CheckUsbDevicesTool::HISTORY_SCRIPT =
    "$usbPath = 'HKLM:\\SYSTEM\\CurrentControlSet\\Enum\\USBSTOR'\n"
    "if (Test-Path $usbPath) {\n"
    "    $results = @()\n"
    "    Get-ChildItem $usbPath -ErrorAction SilentlyContinue | ForEach-Object {\n"
    "        $classKey = $_\n"
    "        $deviceType = $classKey.PSChildName\n"
    "        Get-ChildItem $classKey.PSPath -ErrorAction SilentlyContinue | ForEach-Object {\n"
    "            $deviceKey = $_\n"
    "            $serial = $deviceKey.PSChildName -replace '&\\w+$',''\n"
    "            $props = Get-ItemProperty $deviceKey.PSPath -ErrorAction SilentlyContinue\n"
    "            $friendlyName = $props.FriendlyName\n"
    "            if (-not $friendlyName) { $friendlyName = $deviceType }\n"
    "            $connectTime = $null\n"
    "            Get-ChildItem $deviceKey.PSPath -ErrorAction SilentlyContinue | ForEach-Object {\n"
    "                $logConf = Get-ItemProperty \"$($_.PSPath)\\Properties\\{83da6326-97a6-4088-9453-a1923f573b29}\\0064\" -EA SilentlyContinue\n"
    "                if ($logConf) { $connectTime = $logConf.'(default)' }\n"
    "            }\n"
    "            $results += [PSCustomObject]@{\n"
    "                Name = $friendlyName\n"
    "                DeviceType = $deviceType\n"
    "                Serial = $serial\n"
    "                ConnectTime = $connectTime\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "    $results | ConvertTo-Json -Depth 2\n"
    "}\n";

namespace {

// The fallback applies only when the key is absent. A key that is present with null is returned as
// null, so callers can't assume a string.
json member_or(const json& item, const char* key, const char* fallback) {
  auto it = item.find(key);
  return it == item.end() ? json(fallback) : *it;
}

std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json_text(v);  // numbers in decimal form; bytes and other shapes as JSON text
}

}  // namespace

json CheckUsbDevicesTool::_present_record(const json& item) {
  json r = json::object();
  auto name = item.find("Name");
  // A null or empty FriendlyName falls back to the instance id; "Unknown" appears only when the
  // InstanceId key is absent too.
  r["name"] = name != item.end() && truthy(*name) ? *name : member_or(item, "InstanceId", "Unknown");
  r["class"] = member_or(item, "Class", "");
  r["status"] = member_or(item, "Status", "");
  r["instance_id"] = member_or(item, "InstanceId", "");
  r["manufacturer"] = member_or(item, "Manufacturer", "");
  r["currently_connected"] = true;
  return r;
}

// Builds one history entry and decides whether it is connected by searching the present records'
// instance ids for the start of its serial. It relies on the "instance_id" key that
// _present_record writes.
json CheckUsbDevicesTool::_history_record(const json& item, const json& present) {
  json r = json::object();
  r["name"] = member_or(item, "Name", "Unknown");
  r["device_type"] = member_or(item, "DeviceType", "");
  r["serial"] = member_or(item, "Serial", "");
  auto t = item.find("ConnectTime");
  r["connect_time"] = t == item.end() || t->is_null() || (t->is_string() && t->get<std::string>().empty())
                          ? std::string("Unknown")
                          : as_text(*t);
  bool connected = false;
  // The empty check matters: an empty search text is found in every string, which would mark the
  // device as connected whenever any present record has an instance id. The type check covers a
  // null serial passed through by member_or.
  if (r["serial"].is_string() && !r["serial"].get<std::string>().empty()) {
    const std::string serial = r["serial"].get<std::string>();
    // Only the first 8 characters are compared, and case matters. Serial "4C53000123" gives
    // "4C530001", which is found in "USB\VID_1234&PID_5678\4C53000123".
    const std::string head = text::first_chars(serial, 8);
    for (const auto& d : present) {
      auto id = d.find("instance_id");
      // An error object from a failed present query has no instance_id, so it is skipped here and
      // matches nothing.
      if (id != d.end() && id->is_string() && id->get<std::string>().find(head) != std::string::npos)
        connected = true;
    }
  }
  r["currently_connected"] = connected;
  return r;
}

// Either test is enough: "USBSTOR" anywhere in the instance id, in any letter case, or a class of
// exactly "DiskDrive" or "WPD". A record with neither key, such as an error object, is not
// counted.
bool CheckUsbDevicesTool::_counts_as_storage(const json& record) {
  auto id = record.find("instance_id");
  if (id != record.end() && id->is_string()) {
    std::string upper = id->get<std::string>();
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.find("USBSTOR") != std::string::npos) return true;
  }
  auto cls = record.find("class");
  return cls != record.end() && (*cls == "DiskDrive" || *cls == "WPD");
}

json CheckUsbDevicesTool::_collect_present(const Host& host) {
  json list = json::array();
  try {
    auto run = support::run_child(host, support::powershell_argv(PRESENT_SCRIPT, true), 20);
    auto items = powershell_records(run);
    // Checked inside the try, before any record is built, since the record builders call find and
    // expect objects.
    support::require_objects(items);
    for (const auto& item : items) list.push_back(_present_record(item));
  } catch (const std::exception& e) {
    // Replaces the whole list, so records gathered before the exception are dropped.
    return json::array({json{{"error", "Failed to list current devices: " + net::error_text(e)}}});
  }
  return list;
}

// Takes the finished present list because the connected flag is worked out while each record is
// built, not afterwards.
json CheckUsbDevicesTool::_collect_history(const Host& host, const json& present) {
  json list = json::array();
  try {
    auto run = support::run_child(host, support::powershell_argv(HISTORY_SCRIPT, true), 20);
    auto items = powershell_records(run);
    support::require_objects(items);
    for (const auto& item : items) list.push_back(_history_record(item, present));
  } catch (const std::exception& e) {
    return json::array({json{{"error", "Failed to read USB history: " + net::error_text(e)}}});
  }
  return list;
}

json CheckUsbDevicesTool::_result(json present, json history) {
  std::int64_t storage = 0;
  for (const auto& d : present)
    if (_counts_as_storage(d)) ++storage;
  json result = json::object();
  // Both sizes and the storage count must be taken before the moves below, which leave the two
  // parameters without their contents.
  result["currently_connected"] = static_cast<std::int64_t>(present.size());
  result["storage_devices_connected"] = storage;
  result["history_entries"] = static_cast<std::int64_t>(history.size());
  result["current_devices"] = std::move(present);
  result["device_history"] = std::move(history);
  return result;
}

}  // namespace velarix::tools
