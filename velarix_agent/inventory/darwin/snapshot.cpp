// The snapshot's macOS parts: the processor's brand string and the OS version text.
#include "velarix_agent/inventory/snapshot.hpp"

#include "velarix_agent/inventory/snapshot_os.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

using namespace std::chrono_literals;

// Builds two display strings for the snapshot: a processor name, taken from sysctl or else from
// the facility's own values and finally "Unknown", and an OS version text that always carries the
// Darwin release.
std::string _cpu_name_macos(const Host& h, SystemFacility& f) {
  std::optional<std::string> brand;
  try {
    RunOptions o;
    o.timeout = 2s;
    auto r = run_text(snap::runner(h), h.os_name, {"sysctl", "-n", "machdep.cpu.brand_string"}, o);
    // A non-zero exit or an exception leaves brand unset, which is what opens the fallbacks below.
    if (r.exit_code == 0) brand = text::strip(r.stdout_text);
  } catch (const std::exception&) {
  }
  if (brand) return *brand;
  std::string name = f.processor_name();
  if (name.empty()) name = f.os_info().machine;
  if (name.empty()) name = "Unknown";
  return name;
}

std::string _os_version_macos(const OsInfo& os) {
  // For example, "14.5" with release "23.5.0" gives "macOS 14.5 (Darwin 23.5.0)".
  if (!os.mac_version.empty()) return "macOS " + os.mac_version + " (Darwin " + os.release + ")";
  return "macOS (Darwin " + os.release + ")";
}

}  // namespace velarix::inventory
