// The protection status for the host's OS name (the per-OS probes are in
// inventory/windows and inventory/darwin).
#include "velarix_agent/inventory/protection.hpp"

#include "velarix_agent/platform/host.hpp"

namespace velarix::inventory {

json _get_defender_status(const Host& host) {
  try {
    if (host.os_name == "Windows") return _get_defender_status_windows(host);
    if (host.os_name == "Darwin") return _get_defender_status_macos(host);
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace velarix::inventory
