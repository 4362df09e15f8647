// check_usb_devices on Linux: sysfs trees and kernel logs written here below a test-made
// root (this machine has no USB bus), the journal's output recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "file_tree.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_usb_devices/check_usb_devices.hpp"

namespace vx_unit_check_usb_devices_linux {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

// The folder comes from a macro set at build time, so the tests do not depend on the current
// directory.
std::string fixture(const std::string& name) {
  return vx_test::read_text(std::string(VX_FIXTURES_DIR) + "/usb/" + name);
}

json run_with(Host& h, json params = json::object()) {
  return vx_test::run_tool(CHECK_USB_DEVICES_TOOL, h, std::move(params));
}

// Relative to the test root and ending in a slash, so a device name can be appended directly.
const std::string PCI = "sys/devices/pci0000:00/0000:00:14.0/usb1/";

// A device folder under /sys/devices and its link in /sys/bus/usb/devices, as the kernel
// lays them out.
void device(const vx_test::TempTree& t, const std::string& name,
            const std::map<std::string, std::string>& attrs) {
  t.dir(PCI + name);
  // Each value gets a newline, as sysfs files have; the expected results hold the values without
  // it, so the tool has to trim.
  for (const auto& [k, v] : attrs) t.file(PCI + name + "/" + k, v + "\n");
  t.dir("sys/bus/usb/devices");
  // The link is relative: three steps up from sys/bus/usb/devices lead to sys, so it resolves
  // inside the test root. An absolute link would point into the machine's real /sys.
  fs::create_symlink("../../../devices/pci0000:00/0000:00:14.0/usb1/" + name,
                     t.path("sys/bus/usb/devices/" + name));
}

// The sysfs tree of a machine with a stick, a keyboard behind a hub, a disk, and a device
// whose attributes are hostile; plus a link that loops.
void sysfs_tree(const vx_test::TempTree& t) {
  // The controller's own root hub. It has vendor and product ids like a device but must not appear
  // among the five results.
  device(t, "usb1", {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"product", "xHCI Host Controller"}});
  // Class 00 at the device leaves the kind to its interfaces, so only the entry 1-1:1.0 with class
  // 08 makes this one Storage. The folder with the colon is an interface and must not be listed as
  // a device.
  device(t, "1-1", {{"idVendor", "0781"}, {"idProduct", "5567"}, {"manufacturer", "SanDisk"},
                    {"product", "Cruzer Blade"}, {"serial", "4C530001230119117234"},
                    {"speed", "480"}, {"bDeviceClass", "00"}});
  device(t, "1-1:1.0", {{"bInterfaceClass", "08"}});
  // Here the device itself carries class 08 and has no interface entry. Its name also starts with
  // "1-1", so interfaces have to be matched on the full device name, and port 10 has to sort after
  // 2 and 3.
  device(t, "1-10", {{"idVendor", "0951"}, {"idProduct", "1666"}, {"manufacturer", "Kingston"},
                     {"product", "DataTraveler 3.0"}, {"serial", "e0d55e6c8f0a0000"},
                     {"speed", "5000"}, {"bDeviceClass", "08"}});
  // The byte 0xff is not valid UTF-8 and must come out as the replacement character. The literal
  // is split because "\xffb" would take the b as another hex digit. Without a manufacturer, the
  // vendor id 046d is shown instead.
  device(t, "1-2", {{"idVendor", "046d"}, {"idProduct", "c31c"}, {"product", "Key\xff" "board"},
                    {"speed", "1.5"}, {"bDeviceClass", "00"}});
  device(t, "1-2:1.0", {{"bInterfaceClass", "03"}});
  // A device behind a hub: the port path "2.4" is kept as text. Class 09 does not count as
  // storage.
  device(t, "1-2.4", {{"idVendor", "05e3"}, {"idProduct", "0610"}, {"manufacturer", "GenesysLogic"},
                      {"product", "Hub Child"}, {"speed", "480"}, {"bDeviceClass", "09"}});
  device(t, "1-3", {{"idVendor", "1234"}, {"idProduct", "5678"}});
  // A FIFO would hold a blocking open for good; a huge attribute is not read whole.
  ASSERT_EQ(::mkfifo(t.path(PCI + "1-3/serial").c_str(), 0644), 0);
  // 100,000 bytes are over the limit of 65,536, so the product is treated as absent and the name
  // falls back to "1234:5678".
  t.file(PCI + "1-3/product", std::string(100000, 'p'));
  fs::create_symlink("1-9", t.path("sys/bus/usb/devices/1-9"));  // a link to itself
}

// The notes as one text, for "contains" checks (sysfs lists in no fixed order).
std::string notes_text(const json& r) {
  // Each note is closed with a newline, so a search text that ends in one also checks that the
  // note stops there.
  std::string all;
  for (const auto& n : r["notes"]) all += n.get<std::string>() + "\n";
  return all;
}

}  // namespace

TEST(CheckUsbLinux, SysfsDevicesAndKernelLogHistory) {
  ::alarm(60);  // a blocking read of the FIFO would end the run here instead of hanging it
  vx_test::TempTree t;
  sysfs_tree(t);
  t.file("var/log/kern.log.2.gz", "\x1f\x8b not read");
  // The older log holds earlier sightings and the current one later ones; reading them in this
  // order lets the last sighting set a device's time.
  t.file("var/log/kern.log.1", fixture("kern.log.1"));
  t.file("var/log/kern.log", fixture("kern.log"));
  // The same kernel lines in syslog are not read a second time.
  t.file("var/log/syslog", fixture("kern.log"));
  Host h = fake_host("Linux", {}, "/root", 0);
  h.fs_root = t.root().string();

  const json r = run_with(h);
  ::alarm(0);
  // Sorted by port numbers, not as text: 1, 2, 2.4, 3, 10. As text, 10 would come before 2. The
  // root hub, the interfaces and the looping link are absent.
  const std::string dev =
      R"({"name": "Cruzer Blade", "class": "Storage", "status": "OK", "instance_id": "0781:5567", "manufacturer": "SanDisk", "serial": "4C530001230119117234", "speed": "480 Mb/s", "currently_connected": true, "bus": 1, "port": "1"}, )"
      R"({"name": "Key\ufffdboard", "class": "USB", "status": "OK", "instance_id": "046d:c31c", "manufacturer": "046d", "serial": "", "speed": "1.5 Mb/s", "currently_connected": true, "bus": 1, "port": "2"}, )"
      R"({"name": "Hub Child", "class": "USB", "status": "OK", "instance_id": "05e3:0610", "manufacturer": "GenesysLogic", "serial": "", "speed": "480 Mb/s", "currently_connected": true, "bus": 1, "port": "2.4"}, )"
      R"({"name": "1234:5678", "class": "USB", "status": "OK", "instance_id": "1234:5678", "manufacturer": "1234", "serial": "", "speed": "", "currently_connected": true, "bus": 1, "port": "3"}, )"
      R"({"name": "DataTraveler 3.0", "class": "Storage", "status": "OK", "instance_id": "0951:1666", "manufacturer": "Kingston", "serial": "e0d55e6c8f0a0000", "speed": "5000 Mb/s", "currently_connected": true, "bus": 1, "port": "10"})";
  // One entry per device, the time it was last found; the serial's first 8 characters
  // matched inside a present device's serial, letter case counting.
  const std::string hist =
      R"({"name": "Cruzer Blade", "device_type": "Storage", "serial": "4C530001230119117234", "connect_time": "Dec 16 11:42:09", "currently_connected": true, "instance_id": "0781:5567"}, )"
      R"({"name": "USB Receiver", "device_type": "USB", "serial": "", "connect_time": "2026-12-14T10:30:12.500000+00:00", "currently_connected": false, "instance_id": "046d:c52b"}, )"
      R"({"name": "DataTraveler 3.0", "device_type": "Storage", "serial": "e0d55e6c8f0ae2a1", "connect_time": "Dec 16 07:58:01", "currently_connected": true, "instance_id": "0951:1666"}, )"
      R"({"name": "Gad\ufffdget", "device_type": "USB", "serial": "4c530001ffff", "connect_time": "Dec 16 12:00:00", "currently_connected": false, "instance_id": "abcd:1234"}, )"
      R"({"name": "Unknown", "device_type": "USB", "serial": "", "connect_time": "Dec 16 12:05:00", "currently_connected": false, "instance_id": ""})";
  // The notes have no fixed order, so they are taken out before the exact comparison and searched
  // one by one afterwards.
  json without_notes = r;
  without_notes.erase("notes");
  // In the history, the stick e0d55e6c8f0ae2a1 counts as connected because its first eight
  // characters, e0d55e6c, occur in the present e0d55e6c8f0a0000. The serial 4c530001ffff does not
  // match 4C530001230119117234 since the case differs, and an empty serial matches nothing.
  EXPECT_EQ(json_text(without_notes),
            R"({"currently_connected": 5, "storage_devices_connected": 2, "history_entries": 5, "current_devices": [)" +
                dev + R"(], "device_history": [)" + hist + "]}");
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"currently_connected", "storage_devices_connected",
                                            "history_entries", "current_devices",
                                            "device_history", "notes"}));
  const std::string notes = notes_text(r);
  // Notes name the path as the machine would see it, through the bus folder and without the
  // temporary root in front.
  EXPECT_NE(notes.find("/sys/bus/usb/devices/1-3/serial: not a regular file, not read\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("/sys/bus/usb/devices/1-3/product: larger than 65536 bytes, not read\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("/sys/bus/usb/devices/1-9: "), std::string::npos) << notes;
  EXPECT_NE(notes.find("/var/log/kern.log.2.gz: compressed, not read\n"), std::string::npos) << notes;
  // Exactly four: skipping syslog in favour of kern.log is normal and leaves no note.
  EXPECT_EQ(r["notes"].size(), 4u) << notes;
  EXPECT_TRUE(fakes_of(h).runner.calls().empty());  // log files: journalctl is not asked

  // Turning history off must leave the device list as it was.
  const json off = run_with(h, {{"include_history", false}});
  EXPECT_EQ(off["history_entries"], 0);
  EXPECT_EQ(off["device_history"], json::array());
  EXPECT_EQ(off["currently_connected"], 5);
}

TEST(CheckUsbLinux, JournalWhereThereAreNoLogFiles) {
  vx_test::TempTree t;
  // The bare folder is enough for the tool to ask journalctl; what the journal holds comes from
  // the scripted output.
  t.dir("var/log/journal");
  Host h = fake_host("Linux", {}, "/root", 0);
  h.fs_root = t.root().string();
  // "--root" makes journalctl read the journal below the test root, and the two field filters
  // limit it to kernel messages of the USB subsystem. The script answers for this exact list, so a
  // changed option needs a change here.
  const ScriptedRunner::Argv argv = {"journalctl", "--no-pager", "--quiet", "--output=short-iso",
                                     "_TRANSPORT=kernel", "_KERNEL_SUBSYSTEM=usb",
                                     "--root=" + t.root().string()};
  auto& runner = fakes_of(h).runner;
  RunResult ok;
  ok.stdout_bytes = fixture("journal-usb.txt");
  runner.on(argv, ok);
  json r = run_with(h);
  // Nothing is present in this root, so no entry can be marked as connected.
  EXPECT_EQ(json_text(r["device_history"]),
            R"([{"name": "Pixel 7", "device_type": "USB", "serial": "28121FDH2000NX", "connect_time": "2026-12-15T18:04:33+0000", "currently_connected": false, "instance_id": "18d1:4ee7"}, )"
            R"({"name": "Ultra Fit", "device_type": "Storage", "serial": "", "connect_time": "2026-12-16T09:00:10+0000", "currently_connected": false, "instance_id": "0781:5583"}])");
  EXPECT_EQ(r["current_devices"], json::array());
  // A missing bus folder is an empty list plus a note; compare the last but one test, where the
  // path exists but cannot be listed.
  EXPECT_EQ(r["notes"], json::array({"/sys/bus/usb/devices: missing, no USB bus on this machine"}));
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].options.timeout, std::chrono::seconds(20));

  // A failing journalctl is a note; one that cannot finish is the history's error record.
  RunResult failed;
  failed.exit_code = 1;
  failed.stderr_bytes = "No journal files were found.\n";
  runner.on(argv, failed);
  r = run_with(h);
  EXPECT_EQ(r["device_history"], json::array());
  // Index 1, because the note on the missing bus folder is added first.
  EXPECT_EQ(r["notes"][1], "journalctl exited with status 1: No journal files were found.");
  // A thrown timeout is handled differently from a bad exit status: it becomes a record in the
  // history and raises "history_entries" to 1.
  runner.fail(argv, std::make_exception_ptr(TimeoutError("journalctl timed out")));
  r = run_with(h);
  ASSERT_EQ(r["history_entries"], 1);
  EXPECT_EQ(r["device_history"][0]["error"].get<std::string>().rfind("Failed to read USB history: ", 0), 0u)
      << r;

  // Neither log files nor a journal: nothing is started.
  fs::remove_all(t.path("var/log/journal"));
  // The three earlier runs are still on record, so without clearing them the check for no calls
  // would fail.
  runner.clear_calls();
  r = run_with(h);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(r["device_history"], json::array());
  EXPECT_EQ(r["notes"].size(), 2u);
}

TEST(CheckUsbLinux, SysfsFolderThatCannotBeListed) {
  vx_test::TempTree t;
  // The path exists but is a regular file, so listing it fails with an error instead of finding
  // nothing.
  t.file("sys/bus/usb/devices", "a file where the folder should be");
  Host h = fake_host("Linux", {}, "/root", 0);
  h.fs_root = t.root().string();
  const json r = run_with(h, {{"include_history", false}});
  // The error record counts as one entry in the device list but not as storage.
  ASSERT_EQ(r["currently_connected"], 1);
  EXPECT_EQ(r["storage_devices_connected"], 0);
  EXPECT_EQ(r["current_devices"][0]["error"].get<std::string>().rfind("Failed to list current devices: ", 0), 0u)
      << r;
}

TEST(CheckUsbLinux, KernelLogFilesOldestFirstFromOneFamily) {
  using V = std::vector<std::string>;
  // First case: any kern.log file set beats syslog, and numbers fall from 10 to 1 with the
  // unnumbered file last, compared as numbers since text order would differ in general. Second:
  // dated names rise, 20261201 before 20261208, and messages beats syslog. Third: "kern.logx" does
  // not count as kern.log, so syslog is used, without ".old" and ".2.txt". Last: no family, no
  // files. Compressed files stay in the list.
  const std::vector<std::pair<V, V>> cases = {
      {{"kern.log", "syslog", "kern.log.10.gz", "kern.log.1", "kern.log.2.gz", "syslog.1"},
       {"kern.log.10.gz", "kern.log.2.gz", "kern.log.1", "kern.log"}},
      {{"messages", "messages-20261208.gz", "syslog", "messages-20261201"},
       {"messages-20261201", "messages-20261208.gz", "messages"}},
      {{"syslog.1", "kern.logx", "syslog", "daemon.log", "syslog.old", "syslog.2.txt"},
       {"syslog.1", "syslog"}},
      {{"auth.log", "dpkg.log"}, {}},
  };
  // The function works on names alone and reads no folder, so the cases need no files; the first
  // name identifies a failing case.
  for (const auto& [names, want] : cases)
    EXPECT_EQ(CheckUsbDevicesTool::_kernel_log_files(names), want) << names[0];
}

}  // namespace vx_unit_check_usb_devices_linux
