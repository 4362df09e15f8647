// The protection status for the host's system (the per-OS probes are in
// inventory/windows and inventory/darwin).
#include "velarix_agent/inventory/protection.hpp"

#include "velarix_agent/platform/host.hpp"

namespace velarix::inventory {

json _get_defender_status(const Host& host) {
  try {
    switch (host.os()) {
      case Os::windows: return _get_defender_status_windows(host);
      case Os::darwin: return _get_defender_status_macos(host);
      case Os::linux:
      case Os::other: break;
    }
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace velarix::inventory
