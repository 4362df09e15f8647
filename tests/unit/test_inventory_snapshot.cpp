// The snapshot and live metrics over a fake Host: the pure choosers, the collectors and
// the assembled snapshot with its key order and fallbacks.
#include <gtest/gtest.h>

#include <system_error>

#include "velarix_agent/inventory/hardware.hpp"
#include "velarix_agent/inventory/protection.hpp"
#include "velarix_agent/inventory/providers.hpp"
#include "velarix_agent/inventory/snapshot.hpp"
#include "velarix_agent/json_text.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_inventory_snapshot {

using namespace velarix::inventory;
using namespace velarix;

namespace {

// The 64-bit type keeps products such as 200 * GIB from overflowing.
constexpr std::uint64_t GIB = 1073741824ull;

json disk(const char* mount) { return json{{"mount", mount}, {"device", "d"}}; }

// Addresses keep the order given, which matters because the local address choice takes the first
// one that fits.
NetInterface iface(std::string name, std::vector<std::pair<std::string, std::string>> addrs) {
  NetInterface n;
  n.name = std::move(name);
  for (auto& [fam, a] : addrs) n.addresses.push_back({fam, a, std::nullopt});
  return n;
}

InterfaceStatus up(bool is_up = true) {
  InterfaceStatus s;
  s.is_up = is_up;
  return s;
}

// A non-zero code together with output lets a test check that the output of a failed command is
// ignored.
RunResult out(std::string s, int code = 0) {
  RunResult r;
  r.exit_code = code;
  r.stdout_bytes = std::move(s);
  return r;
}

// A Linux machine with one real disk, a CD-ROM and a partition without a type.
void fill_machine(FakeFacility& f) {
  // The used figure is 6 GiB plus a third, so it must be rounded: 6.333... is reported as 6.33.
  // The percentage is set separately and passed through, not worked out from these numbers.
  f.memory.total = 16 * GIB;
  f.memory.used = 6 * GIB + GIB / 3;
  f.memory.available = f.memory.total - f.memory.used;
  f.memory.percent = 39.6;
  f.cpu = 12.5;
  f.freq_mhz = 2400;
  f.os.node = "host1";
  f.os.release = "6.1.0-18-amd64";
  f.os.version = "#1 SMP";
  f.processor = "Intel(R) Core(TM) i7-1165G7 @ 2.80GHz";
  // "/boot" stands before "/" so that a choice of simply the first disk would give the wrong
  // totals.
  f.partitions = {{"/dev/sr0", "/media/cd", "iso9660", "ro,CDROM"},
                  {"/dev/sda1", "/boot", "ext4", "rw"},
                  {"/dev/sda2", "/", "ext4", "rw,relatime"},
                  {"tmpfs", "/run/x", "", "rw"},
                  {"/dev/sdb1", "/gone", "ext4", "rw"}};  // no usage: skipped
  // The figures are total, used, free and percent, in that order.
  f.usage["/boot"] = {GIB, GIB / 4, 3 * GIB / 4, 25.0};
  f.usage["/"] = {100 * GIB, 40 * GIB, 60 * GIB, 40.0};
  // A loopback address and a link-local IPv6 address come first, so the scan has to pass both to
  // reach 192.168.1.20.
  f.interfaces = {iface("lo", {{"AF_INET", "127.0.0.1"}}),
                  iface("eth0", {{"AF_INET6", "fe80::1%eth0"}, {"AF_INET", "192.168.1.20"}})};
  // An interface without a status entry is passed over, so eth0 needs one to be chosen.
  f.if_stats = {{"lo", up()}, {"eth0", up()}};
  // Three sessions but two names: the snapshot is expected to list two users.
  f.sessions = {{"alice", "tty1", "", 0}, {"bob", "pts/0", "", 0}, {"alice", "pts/1", "", 0}};
}

}  // namespace

TEST(PickPrimaryDisk, Rules) {
  struct Case {
    json disks;
    std::string os;
    json expected_mount;
  };
  // macOS prefers the Data volume, then "/". Linux takes "/" and Windows "C:\". When the preferred
  // mount is absent the first disk is taken, as with "/boot" before "/home"; an empty list gives
  // null.
  const Case cases[] = {
      {json::array({disk("/"), disk("/System/Volumes/Data")}), "Darwin", "/System/Volumes/Data"},
      {json::array({disk("/"), disk("/System/Volumes/Data")}), "Linux", "/"},
      {json::array({disk("/boot"), disk("/home")}), "Linux", "/boot"},
      {json::array({disk("D:\\"), disk("C:\\")}), "Windows", "C:\\"},
      {json::array({disk("C:"), disk("c:\\")}), "Windows", "C:"},  // exactly "C:\" only
      {json::array({disk("/Volumes/X"), disk("/")}), "Darwin", "/"},
      {json::array(), "Linux", nullptr},
  };
  for (const auto& c : cases) {
    json d = _pick_primary_disk(c.disks, velarix::os_of(c.os));
    // The guard lets a null result be compared with the null expected for an empty list.
    EXPECT_EQ(d.is_null() ? json(nullptr) : d["mount"], c.expected_mount) << json_text(c.disks);
  }
}

TEST(FormatCpuSpeed, Boundaries) {
  struct Case {
    std::optional<double> mhz;
    const char* text;
  };
  // Below 100 there is no text, from 100 to 1000 inclusive the unit is MHz, and above that GHz
  // with two decimals. The unit depends on the unrounded value: 1000.5 is already over the limit
  // and prints as 1.00GHz. The half in 100.5 goes to the even number, 100. The text starts with a
  // comma because it is appended to the processor name.
  const Case cases[] = {{std::nullopt, ""}, {0, ""},          {99.9, ""},
                        {100, ", 100MHz"},  {100.5, ", 100MHz"}, {999.6, ", 1000MHz"},
                        {1000, ", 1000MHz"}, {1000.5, ", 1.00GHz"}, {3700, ", 3.70GHz"},
                        {2400, ", 2.40GHz"}, {-5, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(_format_cpu_speed(c.mhz), c.text) << (c.mhz ? std::to_string(*c.mhz) : "null");
}

TEST(PickLocalIp, InterfacesInOrder) {
  std::map<std::string, InterfaceStatus> st;
  for (const char* n : {"lo0", "utun2", "bridge100", "awdl0", "llw0", "en0", "en1", "en2"})
    st[n] = up();
  // en1 is known but down, while en9 below has no status at all; both must be skipped.
  st["en1"] = up(false);
  // Each interface to be skipped has its own address, so a wrong result tells which rule let it
  // through. en0 is up but offers a loopback address, an IPv6 one and an empty one, none of which
  // is acceptable.
  std::vector<NetInterface> ifs = {
      iface("lo0", {{"AF_INET", "10.0.0.1"}}),      iface("utun2", {{"AF_INET", "10.0.0.2"}}),
      iface("bridge100", {{"AF_INET", "10.0.0.3"}}), iface("awdl0", {{"AF_INET", "10.0.0.4"}}),
      iface("llw0", {{"AF_INET", "10.0.0.5"}}),
      iface("en9", {{"AF_INET", "10.0.0.6"}}),  // no status entry
      iface("en1", {{"AF_INET", "10.0.0.7"}}),  // down
      iface("en0", {{"AF_INET", "127.0.0.5"}, {"AF_INET6", "fe80::1"}, {"AF_INET", ""}}),
      iface("en2", {{"AF_LINK", "aa:bb"}, {"AF_INET", "172.16.0.9"}, {"AF_INET", "172.16.0.10"}}),
  };
  EXPECT_EQ(_pick_local_ip(ifs, st), "172.16.0.9");
  ifs.pop_back();
  EXPECT_EQ(_pick_local_ip(ifs, st), std::nullopt);
  // The prefix test is case-sensitive.
  st["LO1"] = up();
  EXPECT_EQ(_pick_local_ip({iface("LO1", {{"AF_INET", "10.1.1.1"}})}, st), "10.1.1.1");
}

TEST(SystemInfo, LinuxSnapshotKeysAndValues) {
  Host h = fake_host("Linux");
  // fk reaches the fakes behind h, so changes made through it show in the next collector call on
  // the same host.
  auto fk = fakes_of(h);
  fill_machine(fk.facility);
  // The cached address outlives a single test. Clearing it first keeps a value left by another
  // test from adding ip_public here.
  set_cached_public_ip("");
  json s = _get_system_info(h);
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  const std::vector<std::string> expected_keys = {
      "hostname",      "os_version",    "ip_local",       "cpu_info",      "cpu_percent",
      "ram_total_gb",  "ram_used_gb",   "ram_percent",    "disk_total_gb", "disk_used_gb",
      "uptime_seconds", "agent_version", "disks",         "gpus",          "logged_users",
      "defender"};
  // This must stop the test when it fails, because the next line steps 16 keys forward from the
  // beginning. Further keys may follow, so the total is not fixed.
  ASSERT_GE(keys.size(), expected_keys.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 16), expected_keys);
  EXPECT_EQ(s["hostname"], "host1");
  EXPECT_EQ(s["os_version"], "Linux 6.1.0-18-amd64");
  EXPECT_EQ(s["ip_local"], "192.168.1.20");
  // 2400 MHz becomes 2.40GHz, and the last part is logical over physical cores.
  EXPECT_EQ(s["cpu_info"], "Intel(R) Core(TM) i7-1165G7 @ 2.80GHz, 2.40GHz, 8/4 cores");
  // Comparing the text checks that a whole number is still written as a decimal, 16.0 and not 16.
  EXPECT_EQ(json_text(s["ram_total_gb"]), "16.0");
  EXPECT_EQ(json_text(s["ram_used_gb"]), "6.33");
  // This is the size of "/", not of "/boot", although "/boot" is listed first.
  EXPECT_EQ(s["disk_total_gb"], 100.0);
  EXPECT_EQ(s["uptime_seconds"], 7200);
  EXPECT_EQ(s["agent_version"], "2.17.0");
  EXPECT_EQ(json_text(s["disks"]),
            R"([{"mount": "/boot", "device": "/dev/sda1", "fstype": "ext4", "total_gb": 1.0, "used_gb": 0.25, "free_gb": 0.75, "percent": 25.0}, )"
            R"({"mount": "/", "device": "/dev/sda2", "fstype": "ext4", "total_gb": 100.0, "used_gb": 40.0, "free_gb": 60.0, "percent": 40.0}])");
  EXPECT_EQ(s["gpus"], json::array());
  EXPECT_EQ(s["logged_users"].size(), 2u);
  EXPECT_TRUE(s["defender"].is_null());
  // An identifier or public address that is not known leaves its key out instead of setting it to
  // null.
  EXPECT_FALSE(s.contains("kelvo_id"));
  EXPECT_FALSE(s.contains("ip_public"));
  EXPECT_TRUE(fk.runner.calls().empty());  // no child process on Linux

  set_cached_public_ip("203.0.113.7");
  EXPECT_EQ(_get_system_info(h).items().begin().key(), "hostname");
  json again = _get_system_info(h);
  EXPECT_EQ(again["ip_public"], "203.0.113.7");
  // The public address is added at the end, so the order of the keys before it does not change.
  EXPECT_EQ(std::prev(again.end()).key(), "ip_public");
  set_cached_public_ip("");
}

TEST(SystemInfo, WindowsSnapshotWithCommands) {
  // The hardware profile is cached between calls. Without this reset an earlier profile could be
  // used instead of the scripted reply, and the reset at the end keeps this one from later tests.
  _reset_hardware_profile_cache();
  Host h = fake_host("Windows", {{"PROGRAMDATA", "/nonexistent"}});
  auto fk = fakes_of(h);
  fill_machine(fk.facility);
  fk.facility.os.version = "10.0.19045";
  // This replaces the Linux partitions, and the next line their usage; the rest of the filled
  // machine stays.
  fk.facility.partitions = {{"C:\\", "C:\\", "NTFS", "rw,fixed"}};
  fk.facility.usage = {{"C:\\", {200 * GIB, 50 * GIB, 150 * GIB, 25.0}}};
  fk.facility.ipv4 = {{"host1", "10.9.8.7"}};
  // The fake runner is given the whole argument list together with its reply. The command texts
  // are the constants from the inventory headers, so the test follows a change to them.
  fk.runner.on({"powershell", "-NoProfile", "-Command", GPU_QUERY_COMMAND},
               out(R"({"Name":"Intel(R) UHD Graphics 620","AdapterRAM":1073741824,"DriverVersion":"27.20"})"));
  fk.runner.on({"powershell", "-NoProfile", "-Command", DEFENDER_STATUS_COMMAND},
               out(R"({"AntivirusEnabled":true,"RealTimeProtectionEnabled":true})"));
  fk.runner.on({"powershell", "-NoProfile", "-Command", WINDOWS_HARDWARE_SCRIPT},
               out(R"({"Manufacturer":"Dell Inc.","Model":"Latitude 7420","SerialNumber":"ABC1234"})"));
  json s = _get_system_info(h);
  EXPECT_EQ(s["os_version"], "Windows 10.0.19045");
  EXPECT_EQ(s["ip_local"], "10.9.8.7");  // never from the interface scan on Windows
  EXPECT_EQ(s["disk_used_gb"], 50.0);
  // 1073741824 bytes is exactly 1 GiB, hence 1.0.
  EXPECT_EQ(json_text(s["gpus"]),
            R"J([{"name": "Intel(R) UHD Graphics 620", "vram_gb": 1.0, "driver": "27.20"}])J");
  EXPECT_EQ(json_text(s["defender"]),
            R"({"antivirus_enabled": true, "realtime_protection": true, "signatures_updated": "", "last_quick_scan": ""})");
  std::string tail;
  bool after = false;
  for (auto& [k, v] : s.items()) {
    // The test for `after` precedes the line that sets it, so "defender" itself stays out of the
    // tail.
    if (after) tail += k + " ";
    if (k == "defender") after = true;
  }
  EXPECT_EQ(tail, "manufacturer model serial_number is_virtual ");
  _reset_hardware_profile_cache();
}

TEST(SystemInfo, GpuReplies) {
  struct Case {
    const char* reply;
    int exit_code;
    const char* expected;
  };
  // The memory size is rounded: 4293918720 bytes is 1 MiB short of 4 GiB and gives 4.0, while 0
  // counts as unknown and gives null. A missing name becomes "Unknown GPU", but a name that is
  // present and null stays null. Broken JSON, a bare number, no output or a non-zero exit code
  // gives an empty list.
  const Case cases[] = {
      {R"([{"Name":"A","AdapterRAM":4293918720,"DriverVersion":"1"},{"Name":"B","AdapterRAM":0},{"AdapterRAM":null,"DriverVersion":null}])",
       0,
       R"([{"name": "A", "vram_gb": 4.0, "driver": "1"}, {"name": "B", "vram_gb": null, "driver": null}, {"name": "Unknown GPU", "vram_gb": null, "driver": null}])"},
      // An element that is not an object ends the list; what came before stands.
      {R"([{"Name":"A"}, 5, {"Name":"C"}])", 0, R"([{"name": "A", "vram_gb": null, "driver": null}])"},
      {R"({"Name":null})", 0, R"([{"name": null, "vram_gb": null, "driver": null}])"},
      {R"([{"Name":"A"})", 0, "[]"},
      {"42", 0, "[]"},
      {"", 0, "[]"},
      {R"({"Name":"A"})", 1, "[]"},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps the reply scripted for one from reaching the next.
    Host h = fake_host("Windows");
    fakes_of(h).runner.on({"powershell", "-NoProfile", "-Command", GPU_QUERY_COMMAND},
                          out(c.reply, c.exit_code));
    EXPECT_EQ(json_text(_get_gpu_info(h)), c.expected) << c.reply;
  }
}

TEST(SystemInfo, CollectorFallbacks) {
  // macOS: the brand string through sysctl, the product version in the OS text.
  Host mac = fake_host("Darwin");
  auto m = fakes_of(mac);
  fill_machine(m.facility);
  m.facility.os.release = "23.2.0";
  m.facility.os.mac_version = "14.2.1";
  // A frequency that is unknown, unlike one that fails to be read, just drops the speed and keeps
  // the long form with both core counts.
  m.facility.freq_mhz = std::nullopt;
  // The newline after the name must be trimmed, or it would end up inside the description.
  m.runner.on({"sysctl", "-n", "machdep.cpu.brand_string"}, out("Apple M2\n"));
  EXPECT_EQ(_get_cpu_info_detailed(mac), "Apple M2, 8/4 cores");
  EXPECT_EQ(_get_os_version(mac), "macOS 14.2.1 (Darwin 23.2.0)");
  m.facility.os.mac_version = "";
  EXPECT_EQ(_get_os_version(mac), "macOS (Darwin 23.2.0)");
  // sysctl fails: the processor name, else the machine type, else "Unknown".
  m.runner.on({"sysctl", "-n", "machdep.cpu.brand_string"}, out("x", 1));
  m.facility.processor = "";
  m.facility.os.machine = "arm64";
  // An unknown logical count is shown as 0; the physical count stays.
  m.facility.logical = std::nullopt;
  EXPECT_EQ(_get_cpu_info_detailed(mac), "arm64, 0/4 cores");
  m.facility.os.machine = "";
  EXPECT_EQ(_get_cpu_info_detailed(mac), "Unknown, 0/4 cores");

  // Every interface down: the host name's address, then 127.0.0.1.
  Host lin = fake_host("Linux");
  auto l = fakes_of(lin);
  fill_machine(l.facility);
  // This replaces the whole status map, so lo loses its entry and eth0 is down: the scan finds
  // nothing.
  l.facility.if_stats = {{"eth0", up(false)}};
  l.facility.ipv4 = {{"host1", "10.0.0.42"}};
  EXPECT_EQ(_get_ip_local(lin), "10.0.0.42");
  l.facility.ipv4.clear();
  EXPECT_EQ(_get_ip_local(lin), "127.0.0.1");

  // The frequency cannot be read: the short form of the description.
  l.facility.failures["cpu_freq_mhz"] = std::make_exception_ptr(std::runtime_error("no"));
  // The 8 here is the logical count; the physical count is left out along with the speed.
  EXPECT_EQ(_get_cpu_info_detailed(lin), "Intel(R) Core(TM) i7-1165G7 @ 2.80GHz (8 cores)");

  // Users that cannot be listed: the empty array. Partitions: an error ends the list.
  l.facility.failures["users"] = std::make_exception_ptr(std::runtime_error("utmp"));
  // Failures set on this host stay in force. The snapshot taken further down therefore runs with
  // the frequency, user and partition errors all active, and must still be built.
  EXPECT_EQ(_get_logged_users(lin), json::array());
  l.facility.failures["disk_partitions"] = std::make_exception_ptr(std::runtime_error("mounts"));
  EXPECT_EQ(_get_all_disks(lin), json::array());

  // No usable partition: both disk keys null.
  json s = _get_system_info(lin);
  EXPECT_TRUE(s["disk_total_gb"].is_null());
  EXPECT_TRUE(s["disk_used_gb"].is_null());
  EXPECT_EQ(s["disks"], json::array());

  // Memory figures that cannot be read abandon the snapshot.
  l.facility.failures["virtual_memory"] = std::make_exception_ptr(std::runtime_error("meminfo"));
  // The agent version is all that survives, while the live metrics come back as an empty object.
  EXPECT_EQ(json_text(_get_system_info(lin)), R"({"agent_version": "2.17.0"})");
  EXPECT_EQ(_get_live_metrics(lin), json::object());
}

TEST(LiveMetrics, FourKeysWithoutChildren) {
  // Windows is the strict choice here, because the full snapshot starts PowerShell there and the
  // live metrics must start no process.
  Host h = fake_host("Windows");
  auto fk = fakes_of(h);
  fill_machine(fk.facility);
  EXPECT_EQ(json_text(_get_live_metrics(h)),
            R"({"cpu_percent": 12.5, "ram_used_gb": 6.33, "ram_percent": 39.6, "uptime_seconds": 7200})");
  EXPECT_TRUE(fk.runner.calls().empty());
  // Uptime is the clock minus the boot time, cut to whole seconds: 59.99 gives 59, not 60.
  fk.clock.set_seconds(fk.facility.boot + 59.99);
  EXPECT_EQ(_get_live_metrics(h)["uptime_seconds"], 59);
  // One unreadable figure empties the whole result; the other three keys are not sent alone.
  fk.facility.failures["boot_time"] = std::make_exception_ptr(std::runtime_error("stat"));
  EXPECT_EQ(_get_live_metrics(h), json::object());
}

}  // namespace vx_unit_inventory_snapshot
