/*
 * Gathers the machine's facts from the Host's facility and clock into one flat JSON object.
 * execute moves the blocking work to a worker, where _collect makes the queries one after another
 * and adds the two account answers at the end. A facility call that throws inside _collect ends
 * the whole collection, whereas a failed user lookup only turns into "unknown".
 */
#include "velarix_agent/tools/system_info/system_info.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/tools/system_info/parts.hpp"

namespace velarix::tools {

namespace windows = system_info_parts::windows;

const ToolDeclaration SYSTEM_INFO_TOOL{
    "system_info",
    "Get comprehensive system information about this machine (Windows / macOS / Linux): OS "
    "version, CPU, RAM, disk usage, network interfaces, and uptime.",
    R"({"type": "object", "properties": {}})",
    make_tool<SystemInfoTool>,
    every_system<&SystemInfoTool::execute>(),
};

boost::asio::awaitable<json> SystemInfoTool::execute(ToolContext ctx, json) {
  // The lambda holds the host by reference, so the Host must live until the worker has finished.
  // Waiting here keeps this coroutine, and the ctx in it, in place meanwhile.
  co_return co_await run_blocking([&host = ctx.host] { return _collect(host); });
}

std::string SystemInfoTool::_current_user(const Host& host) {
  try {
    std::string name = host.facility->current_user();
    return name.empty() ? "unknown" : name;
  } catch (const std::exception&) {
    return "unknown";
  }
}

bool SystemInfoTool::_is_system(const Host& host) {
  // The Host's system is tested at run time, and the Windows token is not read on any other
  // system.
  if (host.os() == Os::windows) return windows::runs_as_local_system();
  return false;
}

json SystemInfoTool::_collect(const Host& h) {
  SystemFacility& f = *h.facility;
  const MemoryInfo mem = f.virtual_memory();
  // Only one volume is measured: the system drive on Windows, the root file system elsewhere.
  const DiskUsage disk = f.disk_usage(h.os() == Os::windows ? windows::SYSTEM_DRIVE : "/");
  const double boot = f.boot_time();
  // The last IPv4 address listed for an interface wins; interfaces without one are left out.
  json interfaces = json::object();
  for (const auto& ni : f.net_if_addrs())
    for (const auto& a : ni.addresses)
      if (a.family == "AF_INET") interfaces[ni.name] = a.address;

  const OsInfo os = f.os_info();
  json r = json::object();
  r["hostname"] = os.node;
  r["os"] = h.os_name;
  r["os_version"] = os.version;
  r["os_release"] = os.release;
  // This is the pointer width of the running process: 8 bytes give "64bit", and a 32-bit build
  // reports "32bit" even on a 64-bit processor.
  r["architecture"] = std::to_string(sizeof(void*) * 8) + "bit";
  r["processor"] = f.processor_name();
  const auto physical = f.cpu_count_physical();
  const auto logical = f.cpu_count_logical();
  // A count the facility cannot tell becomes null, so the key is present either way.
  r["cpu_count_physical"] = physical ? json(*physical) : json(nullptr);
  r["cpu_count_logical"] = logical ? json(*logical) : json(nullptr);
  r["cpu_percent"] = f.cpu_percent();
  r["ram_total_gb"] = round_to(double(mem.total) / BYTES_PER_GB, 2);
  r["ram_used_gb"] = round_to(double(mem.used) / BYTES_PER_GB, 2);
  r["ram_percent"] = mem.percent;
  r["disk_total_gb"] = round_to(double(disk.total) / BYTES_PER_GB, 2);
  r["disk_used_gb"] = round_to(double(disk.used) / BYTES_PER_GB, 2);
  r["disk_percent"] = disk.percent;
  r["network_interfaces"] = std::move(interfaces);
  r["boot_time"] = boot;
  // Both times are in seconds and must count from the same origin: a boot at 1000 and a clock at
  // 10000 give 9000 / 3600 = 2.5 hours.
  r["uptime_hours"] = round_to((h.clock->now_seconds() - boot) / 3600.0, 1);
  r["run_user"] = _current_user(h);
  r["run_as_system"] = _is_system(h);
  return r;
}

}  // namespace velarix::tools
