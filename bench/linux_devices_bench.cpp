// The Linux USB and browser-extension tools, one figure per line ("name value unit"):
//   check_usb_devices_linux_ms             this machine, as the agent runs it (sysfs, then the
//                                          kernel log files or the journal)
//   check_usb_devices_linux_tree_ms        a built tree: 40 devices in sysfs, kern.log and one
//                                          rotated copy with 50,000 lines each
//   check_browser_extensions_linux_ms      this machine, as the agent runs it
//   check_browser_extensions_linux_tree_ms a built tree: 20 homes, each with 50 Chrome
//                                          extensions and a Firefox profile of 20 add-ons
// Medians of 11 runs. The built trees live in a temporary folder of their own.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fakes.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/tools/check_browser_extensions/check_browser_extensions.hpp"
#include "velarix_agent/tools/check_usb_devices/check_usb_devices.hpp"
#include "velarix_agent/tools/tool_registry.hpp"

using namespace velarix;
using namespace velarix::tools;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Measures two tools first on the real machine and then on a built file tree whose size is fixed,
// so the second pair of figures can be compared between machines. The tree is filled in stages
// under one root: sysfs entries and kernel logs before the USB run, home folders and the passwd
// file before the extensions run. A fake Linux host with its `fs_root` set to that root is used
// for both. Every run goes through the registry's dispatch, and its last result supplies the
// counts printed beside the time.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With the default 11 runs this is index 5, the true middle; an empty list has no valid element
  // here.
  return v[v.size() / 2];
}

// Median wall time of `runs` runs of the tool on `h`; `last` gets the last result.
double time_tool(const ToolDeclaration& declaration, const Host& h, json& last, int runs = 11) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    // A new io_context and a new tool for each run, since a context that has finished running is
    // stopped. Both are made before the clock starts.
    boost::asio::io_context io;
    auto tool = declaration.make();
    const auto t0 = Steady::now();
    auto fut = boost::asio::co_spawn(io, dispatch_tool(declaration, *tool, ToolContext{h}, json::object()),
                                     boost::asio::use_future);
    // Drives the coroutine to its end on this thread, so the get() below finds the result ready.
    // It would wait for good if called first.
    io.run();
    last = fut.get();
    times.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  return median(times);
}

// Makes the missing parent folders, so callers can name a deep path directly. An existing file is
// replaced.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Gives exactly `lines` lines when that is a multiple of 10: each ten holds one two-line USB
// record and eight filler lines. So 50,000 lines hold 5,000 USB records.
std::string kernel_log(int lines, int day) {
  std::string out;
  // A USB record takes about 200 characters at the sizes used here. Longer text needs a bigger
  // buffer, because snprintf would cut it off and lose the final newline.
  char buf[256];
  for (int i = 0; i < lines; ++i) {
    if (i % 10 == 0) {
      // Cycles through devices 1 to 40, one per record: i = 0 gives 1, i = 390 gives 40 and i =
      // 400 gives 1 again. The product id is the same number in hex, as in the sysfs tree, so
      // device 10 has 000a.
      const int dev = i / 10 % 40 + 1;
      // Minutes and seconds come from the line index, so i = 125 is 10:02:05. The hour is fixed,
      // so the clock time starts over every 3,600 lines while the number in brackets keeps rising.
      std::snprintf(buf, sizeof buf,
                    "Dec %02d 10:%02d:%02d ws12 kernel: [ %d.000000] usb 1-%d: New USB device "
                    "found, idVendor=0781, idProduct=%04x, bcdDevice= 1.00\n"
                    "Dec %02d 10:%02d:%02d ws12 kernel: [ %d.000100] usb 1-%d: SerialNumber: "
                    "SN%08d\n",
                    day, i / 60 % 60, i % 60, i, dev, dev, day, i / 60 % 60, i % 60, i, dev, dev);
      // The record just written counts as two lines, so one more index is used up.
      i += 1;
    } else {
      std::snprintf(buf, sizeof buf,
                    "Dec %02d 10:%02d:%02d ws12 kernel: [ %d.000200] EXT4-fs (sda1): mounted "
                    "filesystem with ordered data mode\n",
                    day, i / 60 % 60, i % 60, i);
    }
    out += buf;
  }
  return out;
}

}  // namespace

int main() {
  const Host real = make_real_host();
  json last;
  double ms = 0;
  const ToolDeclaration& usb = CHECK_USB_DEVICES_TOOL;
  const ToolDeclaration& ext = CHECK_BROWSER_EXTENSIONS_TOOL;

  ms = time_tool(usb, real, last);
  std::printf("check_usb_devices_linux_ms %.2f ms (%zu devices, %zu history entries)\n", ms,
              last["current_devices"].size(), last["device_history"].size());
  ms = time_tool(ext, real, last);
  std::printf("check_browser_extensions_linux_ms %.2f ms (%zu extensions)\n", ms,
              last["extensions"].size());

  // The process id in the name keeps parallel runs apart.
  const fs::path root =
      fs::temp_directory_path() / ("vx-devices-bench-" + std::to_string(::getpid()));
  const std::string pci = "sys/devices/pci0000:00/0000:00:14.0/usb1/";
  // This folder must exist before the loop, because create_symlink does not make parent folders.
  fs::create_directories(root / "sys/bus/usb/devices");
  for (int d = 1; d <= 40; ++d) {
    const std::string name = "1-" + std::to_string(d);
    const fs::path dir = root / (pci + name);
    char id[8];
    std::snprintf(id, sizeof id, "%04x", d);
    write(dir / "idVendor", "0781\n");
    write(dir / "idProduct", std::string(id) + "\n");
    write(dir / "manufacturer", "SanDisk\n");
    write(dir / "product", "Device " + std::to_string(d) + "\n");
    write(dir / "serial", "SN" + std::to_string(10000000 + d) + "\n");
    write(dir / "speed", "480\n");
    // In the USB standard, device class 00 means that the class is given per interface, which is
    // why each device also gets an interface folder.
    write(dir / "bDeviceClass", "00\n");
    // Odd devices are mass storage (08) and even ones human interface devices (03), 20 of each.
    write(dir / (name + ":1.0") / "bInterfaceClass", d % 2 ? "08\n" : "03\n");
    // As in real sysfs, the bus folder holds only links. The target is relative to the link's own
    // folder, so three steps up lead to the tree's `sys`, where an absolute /sys path would lead
    // to the real machine.
    fs::create_symlink("../../../devices/pci0000:00/0000:00:14.0/usb1/" + name,
                       root / "sys/bus/usb/devices" / name);
    fs::create_symlink(
        "../../../devices/pci0000:00/0000:00:14.0/usb1/" + name + "/" + name + ":1.0",
        root / "sys/bus/usb/devices" / (name + ":1.0"));
  }
  // The rotated copy carries the earlier day, so the two logs follow each other in time.
  write(root / "var/log/kern.log.1", kernel_log(50000, 15));
  write(root / "var/log/kern.log", kernel_log(50000, 16));
  Host tree = fake_host("Linux", {}, "/root", 0);
  // Only the path is stored here, so the home folders added below are seen by the later run on the
  // same host.
  tree.fs_root = root.string();
  ms = time_tool(usb, tree, last);
  std::printf("check_usb_devices_linux_tree_ms %.2f ms (%zu devices, %zu history entries)\n", ms,
              last["current_devices"].size(), last["device_history"].size());

  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  for (int u = 0; u < 20; ++u) {
    const std::string user = "user" + std::to_string(u);
    // Each user gets a passwd entry that names the home folder built in this round, with ids from
    // 1000 to 1019.
    passwd += user + ":x:" + std::to_string(1000 + u) + ":" + std::to_string(1000 + u) +
              "::/home/" + user + ":/bin/bash\n";
    const fs::path home = root / "home" / user;
    for (int e = 0; e < 50; ++e) {
      const std::string id = "ext" + std::to_string(u) + "x" + std::to_string(e);
      json m = {{"name", "Extension " + id},
                {"version", "1.0.0"},
                {"permissions", {"tabs", "storage", "alarms", "contextMenus"}},
                {"host_permissions", {"https://example.com/*"}}};
      write(home / ".config/google-chrome/Default/Extensions" / id / "1.0.0_0/manifest.json",
            json_text(m));
    }
    // Firefox lists all of a profile's add-ons in one file, unlike the one manifest per Chrome
    // extension above. Over 20 homes the tree holds 1,000 Chrome extensions and 400 add-ons.
    json list = json::array();
    for (int a = 0; a < 20; ++a)
      list.push_back(
          {{"id", "addon" + std::to_string(a) + "@x"},
           {"type", "extension"},
           {"version", "1"},
           {"defaultLocale", {{"name", "Add-on " + std::to_string(a)}}},
           {"userPermissions", {{"permissions", {"tabs"}}, {"origins", {"<all_urls>"}}}}});
    write(home / ".mozilla/firefox/p.default-release/extensions.json",
          json_text({{"addons", list}}));
  }
  write(root / "etc/passwd", passwd);
  ms = time_tool(ext, tree, last);
  std::printf("check_browser_extensions_linux_tree_ms %.2f ms (%zu extensions)\n", ms,
              last["extensions"].size());
  std::error_code ec;
  // The error code keeps a failed clean-up from throwing after the figures are printed.
  fs::remove_all(root, ec);
}
