#pragma once
// Internal to the snapshot: the per-OS parts (inventory/windows, darwin) the common
// snapshot file dispatches to, and the host look-ups they share.
#include <stdexcept>
#include <string>

#include "velarix_agent/json.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"

namespace velarix::inventory {

namespace snap {

inline SystemFacility& facility(const Host& h) {
  if (!h.facility) throw std::runtime_error("no system information facility");
  return *h.facility;
}

inline ProcessRunner& runner(const Host& h) {
  if (!h.runner) throw std::runtime_error("no process runner");
  return *h.runner;
}

}  // namespace snap

// Windows: the video adapters from one PowerShell query; the entries read before a
// failure stand.
json _get_gpu_info_windows(const Host& host);

// macOS: the processor's brand string from sysctl, else the facility's processor name,
// else the machine type, else "Unknown". Facility errors propagate.
std::string _cpu_name_macos(const Host& host, SystemFacility& f);

// macOS: "macOS <version> (Darwin <release>)", or "macOS (Darwin <release>)" without a
// product version.
std::string _os_version_macos(const OsInfo& os);

}  // namespace velarix::inventory
