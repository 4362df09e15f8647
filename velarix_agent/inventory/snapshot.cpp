// The snapshot and the live metrics (the per-OS parts are in inventory/windows and
// inventory/darwin).
#include "velarix_agent/inventory/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include "velarix_agent/build_settings.hpp"
#include "velarix_agent/inventory/hardware.hpp"
#include "velarix_agent/inventory/kelvo_id.hpp"
#include "velarix_agent/inventory/protection.hpp"
#include "velarix_agent/inventory/providers.hpp"
#include "velarix_agent/inventory/snapshot_os.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

// Matched as plain prefixes, so "lo" covers "lo0" and also a longer name that merely starts with
// those letters.
const std::vector<std::string> IGNORED_IFACE_PREFIXES = {"lo", "utun", "bridge", "awdl", "llw"};

using snap::facility;

namespace {

double gb(std::uint64_t bytes) { return round_to(static_cast<double>(bytes) / BYTES_PER_GB, 2); }

// The buffer holds any finite double in fixed form: at most 309 digits before the point, plus the
// sign, the point and the few decimals asked for here. to_chars ignores the locale, so the
// separator is a point everywhere.
std::string fixed(double v, int decimals) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

double now_seconds(const Host& h) {
  if (h.clock) return h.clock->now_seconds();
  return Clock().now_seconds();
}

// Truncated toward zero, so 59.9 seconds gives 59. A clock that reads earlier than the boot time
// gives a negative count.
json uptime_seconds(const Host& h, SystemFacility& f) {
  return static_cast<std::int64_t>(std::trunc(now_seconds(h) - f.boot_time()));
}

}  // namespace

std::optional<std::string> _pick_local_ip(const std::vector<NetInterface>& addresses,
                                          const std::map<std::string, InterfaceStatus>& status) {
  for (const auto& iface : addresses) {
    bool ignored =
        std::any_of(IGNORED_IFACE_PREFIXES.begin(), IGNORED_IFACE_PREFIXES.end(),
                    [&](const std::string& p) { return iface.name.compare(0, p.size(), p) == 0; });
    if (ignored) continue;
    auto st = status.find(iface.name);
    // The two inputs are joined by interface name; an interface without a status entry counts as
    // down.
    if (st == status.end() || !st->second.is_up) continue;
    for (const auto& a : iface.addresses) {
      if (a.family != "AF_INET" || a.address.empty()) continue;
      // Skips this address, not the interface, so a later address on the same interface can still
      // be chosen.
      if (a.address.compare(0, 4, "127.") == 0) continue;
      return a.address;
    }
  }
  return std::nullopt;
}

json _pick_primary_disk(const json& disks, Os os) {
  if (!disks.is_array() || disks.empty()) return nullptr;
  // The object and key checks come first because operator[] on a const json object needs the key
  // to exist.
  auto mount_is = [](const json& d, const char* m) {
    return d.is_object() && d.contains("mount") && d["mount"] == m;
  };
  if (os == Os::darwin)
    for (const auto& d : disks)
      if (mount_is(d, "/System/Volumes/Data")) return d;
  // One pass tests both mounts, so the earlier entry in the list wins. On macOS this is reached
  // when the data volume is not listed.
  for (const auto& d : disks)
    if (mount_is(d, "C:\\") || mount_is(d, "/")) return d;
  return disks.front();
}

std::string _format_cpu_speed(std::optional<double> mhz) {
  // Some processors report meaningless readings below 100 MHz.
  if (!mhz || !std::isfinite(*mhz) || *mhz < 100) return "";
  // Exactly 1000 stays in MHz: 1000 gives ", 1000MHz", while 3600 gives ", 3.60GHz".
  if (*mhz > 1000) return ", " + fixed(*mhz / 1000, 2) + "GHz";
  return ", " + fixed(*mhz, 0) + "MHz";
}

// Outside Windows the interfaces are tried first. No match, or an exception, falls through to
// resolving the machine's node name, and loopback is the last resort. The facility look-up stands
// outside both try blocks, so a host without a facility throws to the caller.
std::string _get_ip_local(const Host& h) {
  auto& f = facility(h);
  if (h.os() != Os::windows) {
    try {
      if (auto ip = _pick_local_ip(f.net_if_addrs(), f.net_if_stats())) return *ip;
    } catch (const std::exception&) {
    }
  }
  try {
    return f.resolve_ipv4(f.os_info().node);
  } catch (const std::exception&) {
    return "127.0.0.1";
  }
}

// Failures are handled at two levels: a usage error of the two types caught inside the loop drops
// one partition, while any other standard exception ends the walk.
json _get_all_disks(const Host& h) {
  json disks = json::array();
  try {
    auto& f = facility(h);
    for (const auto& p : f.disk_partitions(false)) {
      // Optical drives and partitions without a file system type are dropped before their usage is
      // asked for.
      if (text::to_lower(p.opts).find("cdrom") != std::string::npos || p.fstype.empty()) continue;
      DiskUsage u;
      try {
        u = f.disk_usage(p.mountpoint);
      } catch (const std::system_error&) {
        continue;  // not mounted any more, no permission: this partition only
      } catch (const AccessDenied&) {
        continue;
      }
      json d = json::object();
      d["mount"] = p.mountpoint;
      d["device"] = p.device;
      d["fstype"] = p.fstype;
      d["total_gb"] = gb(u.total);
      d["used_gb"] = gb(u.used);
      d["free_gb"] = gb(u.free);
      d["percent"] = u.percent;
      disks.push_back(std::move(d));
    }
  } catch (const std::exception&) {
    // The entries gathered so far stand.
  }
  return disks;
}

std::string _get_cpu_info_detailed(const Host& h) {
  auto& f = facility(h);
  try {
    std::string name;
    if (h.os() == Os::darwin)
      name = _cpu_name_macos(h, f);
    else
      name = f.processor_name();
    auto freq = f.cpu_freq_mhz();
    // An unknown count prints as 0. The logical count comes first: 8 logical and 4 physical cores
    // at 2400 MHz give "<name>, 2.40GHz, 8/4 cores".
    int physical = f.cpu_count_physical().value_or(0);
    int logical = f.cpu_count_logical().value_or(0);
    return name + _format_cpu_speed(freq) + ", " + std::to_string(logical) + "/" +
           std::to_string(physical) + " cores";
  } catch (const std::exception&) {
    // The short form needs neither the speed nor the physical count. It runs outside the try, so
    // an exception from these calls reaches the caller.
    return f.processor_name() + " (" + std::to_string(f.cpu_count_logical().value_or(0)) +
           " cores)";
  }
}

std::string _get_os_version(const Host& h) {
  OsInfo os = facility(h).os_info();
  switch (h.os()) {
    case Os::darwin:
      return _os_version_macos(os);
    case Os::linux:
      return "Linux " + os.release;
    case Os::windows:
    case Os::other:
      break;
  }
  return h.os_name + " " + os.version;
}

json _get_gpu_info(const Host& h) {
  if (h.os() == Os::windows) return _get_gpu_info_windows(h);
  return json::array();
}

json _get_logged_users(const Host& h) {
  json users = json::array();
  try {
    // A user with several sessions is listed once. The set only tests membership, so the names
    // keep the order of their first appearance.
    std::set<std::string> seen;
    for (const auto& s : facility(h).users())
      if (seen.insert(s.name).second) users.push_back(s.name);
  } catch (const std::exception&) {
    // Unlike the disk list, a partly read user list is discarded.
    return json::array();
  }
  return users;
}

// Memory, CPU load, node name and boot time are read directly here, so an exception from one of
// them gives up the values already gathered, whereas the disk and user collectors absorb their own
// read errors.
json _get_system_info(const Host& h) {
  try {
    auto& f = facility(h);
    MemoryInfo mem = f.virtual_memory();
    json disks = _get_all_disks(h);
    // Picked as a copy before the list is moved into info further down.
    json primary = _pick_primary_disk(disks, h.os());

    json info = json::object();
    info["hostname"] = f.os_info().node;
    info["os_version"] = _get_os_version(h);
    info["ip_local"] = _get_ip_local(h);
    info["cpu_info"] = _get_cpu_info_detailed(h);
    info["cpu_percent"] = f.cpu_percent();
    info["ram_total_gb"] = gb(mem.total);
    info["ram_used_gb"] = gb(mem.used);
    info["ram_percent"] = mem.percent;
    // Without a disk the two keys stay present and hold null.
    info["disk_total_gb"] = primary.is_null() ? json(nullptr) : primary["total_gb"];
    info["disk_used_gb"] = primary.is_null() ? json(nullptr) : primary["used_gb"];
    info["uptime_seconds"] = uptime_seconds(h, f);
    info["agent_version"] = build::AGENT_VERSION;
    info["disks"] = std::move(disks);
    info["gpus"] = _get_gpu_info(h);
    info["logged_users"] = _get_logged_users(h);
    info["defender"] = _get_defender_status(h);
    // Held in a named variable because items() refers to the object it walks, which must live
    // through the loop. The profile's keys are merged into the top level, and one that is already
    // set there is overwritten.
    const json profile = _get_hardware_profile(h);
    for (auto& [key, value] : profile.items()) info[key] = value;
    // This key and the next are added only for a non-empty value, so their absence means that
    // nothing is known.
    if (auto id = _get_kelvo_id(h); id && !id->empty()) info["kelvo_id"] = *id;
    if (auto ip = cached_public_ip(); ip && !ip->empty()) info["ip_public"] = *ip;
    return info;
  } catch (const std::exception& e) {
    log::error("Failed to collect system info: {}", e.what());
    return json{{"agent_version", build::AGENT_VERSION}};
  }
}

json _get_live_metrics(const Host& h) {
  try {
    auto& f = facility(h);
    // Built every heartbeat: the four members go straight into storage taken once.
    json m = json::object();
    auto& members = m.get_ref<json::object_t&>();
    members.reserve(4);
    members.emplace("cpu_percent", json(f.cpu_percent()));
    const MemoryInfo mem = f.virtual_memory();
    members.emplace("ram_used_gb", json(gb(mem.used)));
    members.emplace("ram_percent", json(mem.percent));
    members.emplace("uptime_seconds", uptime_seconds(h, f));  // the boot time of cpu_percent's read
    return m;
  } catch (const std::exception&) {
    // An exception midway drops the members already added: a heartbeat carries the four values or
    // none.
    return json::object();
  }
}

}  // namespace velarix::inventory
