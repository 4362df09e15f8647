#pragma once
// The system information snapshot sent at every connect, and the heartbeat's live metrics.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velarix_agent/json.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/os.hpp"

namespace velarix {
class Host;
}

namespace velarix::inventory {

// Interfaces whose name starts with one of these never give the local address.
extern const std::vector<std::string> IGNORED_IFACE_PREFIXES;

extern const char* const GPU_QUERY_COMMAND;

// The first IPv4 address (not 127.x) of an interface that is up and not ignored, in the
// facility's order; nullopt when none qualifies.
std::optional<std::string> _pick_local_ip(const std::vector<NetInterface>& addresses,
                                          const std::map<std::string, InterfaceStatus>& status);

// "/System/Volumes/Data" on macOS, else "C:\" or "/", else the first entry; null for none.
json _pick_primary_disk(const json& disks, Os os);

// ", 2.40GHz", ", 800MHz" or "" (no reading, or one below 100 MHz).
std::string _format_cpu_speed(std::optional<double> mhz);

std::string _get_ip_local(const Host& host);
json _get_all_disks(const Host& host);
std::string _get_cpu_info_detailed(const Host& host);
std::string _get_os_version(const Host& host);
json _get_gpu_info(const Host& host);
json _get_logged_users(const Host& host);

// The snapshot; {"agent_version": ...} when it cannot be built. Blocking; never raises.
json _get_system_info(const Host& host);
// The heartbeat data object; {} on failure. No child process, disk walk or network.
json _get_live_metrics(const Host& host);

}  // namespace velarix::inventory
