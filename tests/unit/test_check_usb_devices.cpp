/*
 * Checks the USB device tool on Windows and macOS with scripted command output, so no real device
 * or system command is involved. On Windows the tool makes two PowerShell calls, one for present
 * devices and one for history, and marks a history entry as connected when its serial is found
 * among the present ones. On macOS it walks the nested system_profiler tree into a flat list and
 * has no history. The tests also fix how failures show: as an error entry inside the lists on
 * Windows, as a single error object on macOS and on unsupported systems.
 */
#include <gtest/gtest.h>

#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_usb_devices/check_usb_devices.hpp"

namespace vx_unit_check_usb_devices {

using namespace velarix;
using namespace velarix::tools;

namespace {

// The script must equal the tool's own text to the last space and newline, because the runner is
// scripted with it as an argument. Any edit to the tool's query has to be repeated here. The
// doubled backslash is C++ escaping; PowerShell receives 'USB\*'.
const std::string PRESENT =
    "$devices = Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue |\n"
    "    Where-Object { $_.Class -in @('DiskDrive','USB','WPD','Bluetooth','Net') -or $_.InstanceId -like 'USB\\*' } |\n"
    "    Select-Object @{N='Name';E={$_.FriendlyName}},\n"
    "        @{N='Class';E={$_.Class}},\n"
    "        @{N='Status';E={$_.Status}},\n"
    "        @{N='InstanceId';E={$_.InstanceId}},\n"
    "        @{N='Manufacturer';E={$_.Manufacturer}}\n"
    "$devices | ConvertTo-Json -Depth 2\n";

// A finished process result; the defaults stand for success with nothing on stderr.
RunResult out(const std::string& text, int code = 0, const std::string& err = "") {
  RunResult r;
  r.exit_code = code;
  r.stdout_bytes = text;
  r.stderr_bytes = err;
  return r;
}

// With the default empty object the tool's own parameter defaults apply, and the first test shows
// that history is then included.
json run_with(Host& h, json params = json::object()) {
  return vx_test::run_tool(CHECK_USB_DEVICES_TOOL, h, std::move(params));
}

// Tells the history call from the listing by "USBSTOR" followed by a closing quote, which the
// PRESENT script does not contain. That way the long history script need not be copied here.
bool is_history(const std::vector<std::string>& argv) {
  return argv.size() == 4 && argv[0] == "powershell" && argv[3].find("USBSTOR'") != std::string::npos;
}

}  // namespace

TEST(CheckUsbWindows, PresentDevicesAndHistory) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  // The five entries cover a full record, an empty name, a null name with most fields absent, a
  // portable device, and a device whose class says nothing of storage.
  runner.on({"powershell", "-NoProfile", "-Command", PRESENT},
            out(R"([{"Name": "SanDisk Cruzer", "Class": "DiskDrive", "Status": "OK", "InstanceId": "USBSTOR\\DISK&VEN_SANDISK\\4C530001230811117011&0", "Manufacturer": "Standard disk drives"},
                    {"Name": "", "Class": "USB", "Status": "OK", "InstanceId": "USB\\VID_046D&PID_C52B\\5&2A0B"},
                    {"Name": null, "Class": "Net"},
                    {"Name": "Phone", "Class": "WPD", "InstanceId": "SWD\\WPD\\1"},
                    {"Name": "Odd", "Class": "HIDClass", "InstanceId": "usb\\usbstor-like"}])"));
  runner.on_match(is_history, [](const auto&, const RunOptions&) {
    return out(R"([{"Name": "SanDisk Cruzer USB Device", "DeviceType": "Disk&Ven_SanDisk", "Serial": "4C530001230811117011", "ConnectTime": "2025-06-01"},
                   {"Name": "Old stick", "DeviceType": "Disk&Ven_X", "Serial": "4c530001", "ConnectTime": null},
                   {"Name": "Empty", "Serial": "", "ConnectTime": 133000000000000000},
                   {"DeviceType": "Disk"}])");
  });
  json r = run_with(h);
  // Incomplete records count as well; none of the five is dropped.
  EXPECT_EQ(r["currently_connected"], 5);
  EXPECT_EQ(r["storage_devices_connected"], 3);  // USBSTOR, WPD, and "usbstor" in small letters
  EXPECT_EQ(r["history_entries"], 4);
  EXPECT_EQ(json_text(r["current_devices"][0]),
            R"({"name": "SanDisk Cruzer", "class": "DiskDrive", "status": "OK", "instance_id": "USBSTOR\\DISK&VEN_SANDISK\\4C530001230811117011&0", "manufacturer": "Standard disk drives", "currently_connected": true})");
  // An empty name falls back to the instance id. The next entry has neither, so it becomes
  // "Unknown", and its absent fields become empty strings.
  EXPECT_EQ(r["current_devices"][1]["name"], "USB\\VID_046D&PID_C52B\\5&2A0B");
  EXPECT_EQ(json_text(r["current_devices"][2]),
            R"({"name": "Unknown", "class": "Net", "status": "", "instance_id": "", "manufacturer": "", "currently_connected": true})");
  // Connected, because the serial 4C530001230811117011 stands in the first present device's
  // instance id, just before "&0".
  EXPECT_EQ(json_text(r["device_history"][0]),
            R"({"name": "SanDisk Cruzer USB Device", "device_type": "Disk&Ven_SanDisk", "serial": "4C530001230811117011", "connect_time": "2025-06-01", "currently_connected": true})");
  EXPECT_EQ(r["device_history"][1]["currently_connected"], false);  // letter case counts
  EXPECT_EQ(r["device_history"][1]["connect_time"], "Unknown");
  EXPECT_EQ(r["device_history"][2]["currently_connected"], false);  // an empty serial never matches
  // A number is turned into its digits as text, so "connect_time" is a string in each of these
  // records.
  EXPECT_EQ(r["device_history"][2]["connect_time"], "133000000000000000");
  EXPECT_EQ(json_text(r["device_history"][3]),
            R"({"name": "Unknown", "device_type": "Disk", "serial": "", "connect_time": "Unknown", "currently_connected": false})");
  auto calls = runner.calls();
  // The order is fixed: present devices first, then history, whose results need the present ones
  // for matching. So calls[1] is the history query.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].options.timeout, std::chrono::seconds(20));
  // is_history accepts any script with the right ending of a key, so the property that is read for
  // the time is checked separately here.
  EXPECT_NE(calls[1].argv[3].find("\\Properties\\{83da6326-97a6-4088-9453-a1923f573b29}\\0064\""), std::string::npos);

  // Without history only the present devices are asked for.
  runner.clear_calls();
  // Each of these counts as "off", not just the boolean. Four runs with one call each give the
  // four calls expected below, which holds only because the earlier two were cleared.
  for (const json& off : {json(false), json(nullptr), json(0), json("")}) {
    r = run_with(h, {{"include_history", off}});
    EXPECT_EQ(r["history_entries"], 0);
    EXPECT_EQ(r["device_history"], json::array());
  }
  EXPECT_EQ(runner.calls().size(), 4u);
}

TEST(CheckUsbWindows, OneDeviceEmptyAndFailures) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  // ConvertTo-Json writes a single item as a bare object instead of an array; the tool must treat
  // it as a list of one.
  runner.on({"powershell", "-NoProfile", "-Command", PRESENT},
            out(R"({"Name": "Hub", "Class": "USB", "InstanceId": "USB\\ROOT_HUB30\\4&1"})"));
  // Empty output means there is no history, which is no error.
  runner.on_match(is_history, [](const auto&, const RunOptions&) { return out(""); });
  json r = run_with(h);
  EXPECT_EQ(r["currently_connected"], 1);
  EXPECT_EQ(r["device_history"], json::array());

  // Scripting the same arguments again replaces the earlier answer, so the one host serves both
  // halves of the test.
  runner.on({"powershell", "-NoProfile", "-Command", PRESENT}, out("not json"));
  // The return type is spelled out because a body that only throws would be deduced as void and
  // would not fit the handler.
  runner.on_match(is_history, [](const auto&, const RunOptions&) -> RunResult { throw TimeoutError("timed out"); });
  r = run_with(h);
  // The error record sits in the device list and is counted like a device, so 1 here does not mean
  // that one was found.
  EXPECT_EQ(r["currently_connected"], 1);
  EXPECT_EQ(r["storage_devices_connected"], 0);
  // rfind with position 0 tests for a prefix; the rest is the JSON parser's own message.
  EXPECT_EQ(r["current_devices"][0]["error"].get<std::string>().rfind("Failed to list current devices: ", 0), 0u);
  // The two queries fail on their own: each puts its error in its own list, and the result keeps
  // its usual shape.
  EXPECT_EQ(json_text(r["device_history"]), R"([{"error": "Failed to read USB history: timed out"}])");
  EXPECT_EQ(r["history_entries"], 1);
}

TEST(CheckUsbMacos, TheDeviceTree) {
  Host h = fake_host("Darwin");
  auto& runner = fakes_of(h).runner;
  runner.on({"system_profiler", "-json", "SPUSBDataType"}, out(R"({"SPUSBDataType": [
    {"_name": "USB 3.1 Bus", "_items": [
      {"_name": "USB2.0 Hub", "vendor_id": "0x05e3", "_items": [
        {"_name": "Ultra", "manufacturer": "SanDisk", "product_id": "0x5581", "serial_num": "4C53", "device_speed": "high_speed",
         "Media": [{"_name": "Ultra"}]},
        {"_name": "Keyboard", "manufacturer": "", "vendor_id": "apple_vendor_id", "Media": []}]},
      {"_items": [{"_name": "Deep child"}]}]},
    {"_name": "Mouse"}]})"));
  json r = run_with(h);
  // Parents come before their children, and five entries remain: the bus is left out, and the
  // nameless node is passed through to reach "Deep child". "Ultra" is Storage because its Media
  // list has an entry, while the keyboard's is empty. A missing or empty manufacturer is replaced
  // by the vendor id, as for the hub (0x05e3).
  EXPECT_EQ(json_text(r),
            R"({"currently_connected": 5, "storage_devices_connected": 1, "history_entries": 0, "current_devices": [)"
            R"({"name": "USB2.0 Hub", "class": "USB", "status": "OK", "instance_id": "", "manufacturer": "0x05e3", "serial": "", "speed": "", "currently_connected": true}, )"
            R"({"name": "Ultra", "class": "Storage", "status": "OK", "instance_id": "0x5581", "manufacturer": "SanDisk", "serial": "4C53", "speed": "high_speed", "currently_connected": true}, )"
            R"({"name": "Keyboard", "class": "USB", "status": "OK", "instance_id": "", "manufacturer": "apple_vendor_id", "serial": "", "speed": "", "currently_connected": true}, )"
            R"({"name": "Deep child", "class": "USB", "status": "OK", "instance_id": "", "manufacturer": "", "serial": "", "speed": "", "currently_connected": true}, )"
            R"({"name": "Mouse", "class": "USB", "status": "OK", "instance_id": "", "manufacturer": "", "serial": "", "speed": "", "currently_connected": true}], "device_history": []})");
}

TEST(CheckUsbMacos, DepthBoundAndFailures) {
  // A tree nested far deeper than any real one: walked to the bound, no deeper.
  std::string deep;
  // Opens 400 objects, each inside the "_items" of the one before; the second loop closes them
  // around an empty innermost object.
  for (int i = 0; i < 400; ++i) deep += R"({"_name": "d)" + std::to_string(i) + R"(", "_items": [)";
  deep += "{}";
  for (int i = 0; i < 400; ++i) deep += "]}";
  const auto records = CheckUsbDevicesTool::_walk(json::array({json::parse(deep)}));
  // One record for each level visited, so the count equals the depth reached. This says something
  // only while the bound is below the 400 levels built.
  EXPECT_EQ(records.size(), CheckUsbDevicesTool::MAX_TREE_DEPTH);

  Host h = fake_host("Darwin");
  auto& runner = fakes_of(h).runner;
  // The spaces and newline around the message must be gone in the error text.
  runner.on({"system_profiler", "-json", "SPUSBDataType"}, out("", 1, "  no access \n"));
  EXPECT_EQ(run_with(h), json({{"error", "system_profiler failed: no access"}}));
  // Cut-off JSON from a command that exited with 0 is reported under the same prefix as a failing
  // command.
  runner.on({"system_profiler", "-json", "SPUSBDataType"}, out("{"));
  EXPECT_EQ(run_with(h)["error"].get<std::string>().rfind("system_profiler failed: ", 0), 0u);
  // Valid JSON without the expected section means no devices, not an error.
  runner.on({"system_profiler", "-json", "SPUSBDataType"}, out("{}"));
  EXPECT_EQ(run_with(h)["currently_connected"], 0);
}

TEST(CheckUsb, OtherSystems) {
  // No command is scripted: the answer depends on the system's name alone.
  Host h = fake_host("FreeBSD");
  EXPECT_EQ(run_with(h), json({{"error", "This tool does not support FreeBSD"}}));
}

}  // namespace vx_unit_check_usb_devices
