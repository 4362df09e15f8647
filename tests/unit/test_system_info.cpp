/*
 * Builds a machine with fixed readings, runs the system information tool on it and compares the
 * answer with values worked out from those readings. Most cases start from the same machine and
 * change only the facts they are about, before the tool runs. The tool is called directly when its
 * answer matters and through the failure wrapper when an error must become an answer. A last case
 * runs it on the real host, where only fixed values and lower bounds can be checked.
 */
#include <gtest/gtest.h>

#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/system_info/system_info.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_system_info {

using namespace velarix;
using namespace velarix::tools;

namespace {

Host machine(const std::string& os) {
  Host h = fake_host(os);
  FakeFacility& f = fakes_of(h).facility;
  f.os = {os, "box-7", "6.1.0-18-amd64", "#1 SMP Debian 6.1.76-1", "x86_64", ""};
  f.processor = "Intel(R) Xeon(R) CPU";
  f.cpu = 12.5;
  f.memory.total = 17179869184;  // 16 GiB
  // 5 GiB plus about a hundredth of a GiB: 5379446538 / 1073741824 is 5.00999..., reported as
  // 5.01. A round 5 GiB would not show the rounding to two decimals.
  f.memory.used = 5368709120 + 10737418;
  f.memory.percent = 31.3;
  f.usage["/"] = {536870912000, 268435456000, 268435456000, 50.0};
  f.usage["C:\\"] = {1073741824, 107374182, 966367642, 10.0};
  f.boot = 1767225600.0 - 5400.0;  // 90 minutes before the fake clock's time
  f.interfaces = {
      {"lo", {{"AF_INET", "127.0.0.1", {}}, {"AF_INET6", "::1", {}}}},
      {"eth0",
       {{"AF_INET", "10.0.0.5", {}}, {"AF_INET", "10.0.0.6", {}}, {"AF_INET6", "fe80::1%eth0", {}},
        {"AF_LINK", "52:54:00:12:34:56", {}}}},
      {"wg0", {{"AF_INET6", "fd00::2", {}}}},
  };
  return h;
}

}  // namespace

TEST(SystemInfo, LinuxMachine) {
  Host h = machine("Linux");
  json r = vx_test::run_tool(SYSTEM_INFO_TOOL, h, json{{"ignored", 1}});
  // Comparing text rather than values also fixes the order of the keys and the number format, such
  // as 16.0 instead of 16. The uptime is 5400 s / 3600 = 1.5 hours.
  EXPECT_EQ(json_text(r),
            R"({"hostname": "box-7", "os": "Linux", "os_version": "#1 SMP Debian 6.1.76-1", )"
            R"("os_release": "6.1.0-18-amd64", "architecture": "64bit", "processor": "Intel(R) Xeon(R) CPU", )"
            R"("cpu_count_physical": 4, "cpu_count_logical": 8, "cpu_percent": 12.5, )"
            R"("ram_total_gb": 16.0, "ram_used_gb": 5.01, "ram_percent": 31.3, )"
            R"("disk_total_gb": 500.0, "disk_used_gb": 250.0, "disk_percent": 50.0, )"
            R"("network_interfaces": {"lo": "127.0.0.1", "eth0": "10.0.0.6"}, )"
            R"("boot_time": 1767220200.0, "uptime_hours": 1.5, "run_user": "tester", "run_as_system": false})");
}

TEST(SystemInfo, PlatformDifferences) {
  struct Case {
    std::string os;
    std::function<void(FakeFacility&)> change;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"Windows", [](FakeFacility&) {},
       [](const json& r) {
         EXPECT_EQ(r["disk_total_gb"], 1.0);  // C:\ rather than /
         EXPECT_EQ(r["disk_percent"], 10.0);
         EXPECT_EQ(r["os"], "Windows");
         EXPECT_EQ(r["run_as_system"], false);  // not LocalSystem here
       }},
      {"Darwin", [](FakeFacility& f) { f.user = "root"; },
       [](const json& r) {
         EXPECT_EQ(r["run_user"], "root");
         EXPECT_EQ(r["run_as_system"], false);  // root is not LocalSystem
       }},
      {"Linux",
       [](FakeFacility& f) {
         // An empty optional stands for a fact the system could not give: the user becomes
         // "unknown", the physical core count null.
         f.user.reset();
         f.physical.reset();
         f.interfaces = {{"wg0", {{"AF_INET6", "fd00::2", {}}}}};
       },
       [](const json& r) {
         EXPECT_EQ(r["run_user"], "unknown");
         EXPECT_TRUE(r["cpu_count_physical"].is_null());
         // Without any IPv4 address the field stays an empty object, not null or missing.
         EXPECT_EQ(r["network_interfaces"], json::object());
       }},
  };
  for (const auto& c : cases) {
    Host h = machine(c.os);
    c.change(fakes_of(h).facility);
    c.check(vx_test::run_tool(SYSTEM_INFO_TOOL, h));
  }
}

TEST(SystemInfo, AFailingQueryFailsTheRequest) {
  Host h = machine("Linux");
  // The stored exception is raised by the boot time query. Its text is the path followed by the
  // message for EACCES, and that text must reach both the answer and the log; the readings that
  // did succeed are not returned.
  fakes_of(h).facility.failures["boot_time"] =
      std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "/proc/stat"));
  vx_test::LogCapture logs;
  json r = vx_test::run_wrapped(h, "system_info");
  EXPECT_EQ(r, json({{"error", "Tool execution failed: /proc/stat: Permission denied"}}));
  EXPECT_NE(logs.text().find("Tool system_info failed: /proc/stat: Permission denied"), std::string::npos);
}

TEST(SystemInfo, RealMachine) {
  json r = vx_test::run_tool(SYSTEM_INFO_TOOL, vx_test::real_host());
  // The same 20 fields that the Linux text above spells out.
  EXPECT_EQ(r.size(), 20u);
  EXPECT_EQ(r["os"], "Linux");
  EXPECT_EQ(r["network_interfaces"]["lo"], "127.0.0.1");
  EXPECT_GT(r["ram_total_gb"].get<double>(), 0.0);
  EXPECT_GT(r["uptime_hours"].get<double>(), 0.0);
  EXPECT_NE(r["run_user"], "unknown");
}

}  // namespace vx_unit_system_info
