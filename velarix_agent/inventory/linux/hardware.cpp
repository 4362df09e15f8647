// Linux hardware profile: the DMI files and the BAT* power supplies in sysfs.
#include "velarix_agent/inventory/hardware.hpp"

#include <algorithm>

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/inventory/hardware_os.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix::inventory {

namespace fs = std::filesystem;

// Reads the DMI identity files and the battery files from sysfs and turns them into one profile
// object. _hardware_profile_linux fills a SysFiles map for each folder through _read_sys_file,
// then passes it to a parser that does no file access itself. An unreadable file and an unlisted
// one both reach the parsers as null. The identity parser returns its three keys even when their
// values are null, while the battery parser returns null if it has no reading.
json _parse_hardware_linux(const SysFiles& dmi) {
  // The fallback looks at the cleaned value, so a placeholder in sys_vendor such as "To be filled
  // by O.E.M." gives way to board_vendor just as a missing file does.
  auto first_of = [&](const char* a, const char* b) {
    auto v = _clean_hw_value(hw::sys_value(dmi, a));
    return v ? v : _clean_hw_value(hw::sys_value(dmi, b));
  };
  auto manufacturer = first_of("sys_vendor", "board_vendor");
  auto serial = first_of("product_serial", "board_serial");
  auto model = first_of("product_name", "board_name");
  // The version is added only if the model does not already contain it, ignoring case: "20KH" with
  // "ThinkPad X1" gives "20KH (ThinkPad X1)".
  auto version = _clean_hw_value(hw::sys_value(dmi, "product_version"));
  // A version with a space ("ThinkPad X1") names the machine better than the bare model.
  if (model && version && version->find(' ') != std::string::npos &&
      text::to_lower(*model).find(text::to_lower(*version)) == std::string::npos)
    model = *model + " (" + *version + ")";
  json out = json::object();
  out["manufacturer"] = hw::opt_json(manufacturer);
  out["model"] = hw::opt_json(model);
  out["serial_number"] = hw::opt_json(serial);
  return out;
}

json _parse_battery_linux(const SysFiles& files) {
  auto non_empty = [&](const char* name) {
    json v = hw::sys_value(files, name);
    return v.is_string() && !v.get_ref<const std::string&>().empty();
  };
  // One family of files is chosen for both values, so full and design share a unit and their ratio
  // makes sense. Any text in either charge file selects charge, even when energy files exist.
  const bool charge_based = non_empty("charge_full_design") || non_empty("charge_full");
  std::optional<double> full, design;
  if (charge_based) {
    full = _positive_number(hw::sys_value(files, "charge_full"));
    design = _positive_number(hw::sys_value(files, "charge_full_design"));
  } else {
    full = _positive_number(hw::sys_value(files, "energy_full"));
    design = _positive_number(hw::sys_value(files, "energy_full_design"));
  }
  // The kernel reports micro-amp-hours or micro-watt-hours.
  json bat = json::object();
  // _positive_number has ruled out a zero design value. For example, 4200000 of 5000000 gives
  // 84.0.
  if (full && design) bat["health_percent"] = round_to(*full / *design * 100, 1);
  // Dividing by 1000 turns micro-units into milli-units, so 5000000 becomes 5000, matching the mAh
  // or mWh label below.
  if (design) bat["design_capacity"] = round_whole(*design / 1000);
  if (full) bat["full_charge_capacity"] = round_whole(*full / 1000);
  if (full || design) bat["capacity_unit"] = charge_based ? "mAh" : "mWh";
  if (auto cycles = _positive_number(hw::sys_value(files, "cycle_count")))
    bat["cycle_count"] = truncate_whole(*cycles);
  if (bat.empty()) return nullptr;
  return bat;
}

std::optional<std::string> _read_sys_file(const fs::path& path) {
  auto bytes = read_file_bytes(path.string());
  if (!bytes) return std::nullopt;
  return text::strip(text::utf8_replace(*bytes));
}

json _hardware_profile_linux(const fs::path& dmi_dir, const fs::path& power_supply_dir) {
  SysFiles dmi;
  // The serial files are normally readable by root only; without that right they are stored as
  // nullopt and serial_number ends up null.
  for (const char* name : {"sys_vendor", "product_name", "product_version", "board_vendor",
                           "board_name", "product_serial", "board_serial"})
    dmi[name] = _read_sys_file(dmi_dir / name);
  json profile = _parse_hardware_linux(dmi);

  std::vector<std::string> batteries;
  std::error_code ec;
  const walk::Dir folder = walk::Dir::open(power_supply_dir, true, ec);
  std::vector<walk::Entry> entries;
  // If the folder cannot be opened the list stays empty, and the profile is returned with identity
  // fields only.
  if (!ec) entries = folder.list(ec);
  for (walk::Entry& entry : entries)
    if (entry.name.rfind("BAT", 0) == 0) batteries.push_back(std::move(entry.name));
  std::sort(batteries.begin(), batteries.end());  // as strings: BAT0, BAT1, BAT10, BAT2
  for (const auto& name : batteries) {
    SysFiles files;
    for (const char* f :
         {"charge_full", "charge_full_design", "energy_full", "energy_full_design", "cycle_count"})
      files[f] = _read_sys_file(power_supply_dir / name / f);
    // A battery without usable readings is passed over; the first in sorted order that has one is
    // reported, and the rest are not read.
    if (json bat = _parse_battery_linux(files); !bat.is_null()) {
      profile["battery"] = std::move(bat);
      break;
    }
  }
  return profile;
}

}  // namespace velarix::inventory
