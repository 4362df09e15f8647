// The snapshot's Windows part: the video adapters.
#include "velarix_agent/inventory/snapshot.hpp"

#include "velarix_agent/inventory/snapshot_os.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/tools/support/powershell.hpp"

namespace velarix::inventory {

using namespace std::chrono_literals;

// ConvertTo-Json prints a bare object for a single adapter and an array for several. The property
// names are read back below.
const char* const GPU_QUERY_COMMAND =
    "Get-CimInstance Win32_VideoController | Select-Object Name, AdapterRAM, DriverVersion | "
    "ConvertTo-Json";

json _get_gpu_info_windows(const Host& h) {
  json gpus = json::array();
  try {
    RunOptions o;
    o.timeout = 10s;
    o.creation_flags = CREATE_NO_WINDOW_FLAG;
    auto r = run_text(snap::runner(h), h.os_name,
                      {"powershell", "-NoProfile", "-Command", GPU_QUERY_COMMAND}, o);
    for (const auto& g : tools::powershell_records(r)) {
      // An entry that is not an object ends the list; the adapters before it are kept.
      if (!g.is_object()) break;
      json e = json::object();
      // The placeholder replaces a missing key only: a name that is present but null stays null.
      e["name"] = g.contains("Name") ? g["Name"] : json("Unknown GPU");
      // Stays null unless the reported size is a positive number, so an unknown size is not shown
      // as 0.
      json vram = nullptr;
      if (auto it = g.find("AdapterRAM"); it != g.end() && it->is_number() && it->get<double>() > 0)
        vram = round_to(it->get<double>() / BYTES_PER_GB, 1);
      e["vram_gb"] = vram;
      e["driver"] = g.contains("DriverVersion") ? g["DriverVersion"] : json(nullptr);
      gpus.push_back(std::move(e));
    }
  } catch (const std::exception&) {
    // The adapters gathered so far stand.
  }
  return gpus;
}

}  // namespace velarix::inventory
