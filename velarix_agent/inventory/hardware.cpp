#include "velarix_agent/inventory/hardware.hpp"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/base.hpp"

namespace velarix::inventory {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> _GENERIC_HW_VALUES = {
    "n/a",
    "filled by oem",
    "not available",
    "not specified",
    "default string",
    "not applicable",
    "system version",
    "chassis version",
    "chassis manufacture",
    "system manufacturer",
    "system product name",
    "to be filled by oem",
    "system serial number",
    "chassis serial number",
    "to be filled by o.e.m.",
    "0",
    "na",
    "oem",
    "none",
    "empty",
    "invalid",
    "unknown",
    "00000000",
    "123456789",
    "0123456789",
    "type1productconfigid",
};

const std::vector<std::string> _VIRTUAL_HW_MARKERS = {
    "alibaba cloud", "amazon ec2", "apple virtual", "bhyve",       "bochs",
    "google compute engine",      "hyper-v",      "innotek",     "kvm",
    "openstack",     "oracle vm",  "ovirt",        "parallels",   "proxmox",
    "qemu",          "virtual machine", "virtual platform", "virtualbox", "vmware",
    "xen",
};

const char* const WINDOWS_HARDWARE_SCRIPT =
    R"PS($ErrorActionPreference='SilentlyContinue';$cs=Get-CimInstance Win32_ComputerSystem;$bios=Get-CimInstance Win32_BIOS;$bat=$null;$f=Join-Path $env:TEMP ('vx_bat_'+[guid]::NewGuid().ToString('N')+'.xml');powercfg /batteryreport /output $f /xml | Out-Null;if(Test-Path $f){try{[xml]$x=Get-Content $f -Raw;$bat=$x.BatteryReport.Batteries.Battery|Select-Object -First 1}catch{};Remove-Item $f -Force};[PSCustomObject]@{Manufacturer=$cs.Manufacturer;Model=$cs.Model;SerialNumber=$bios.SerialNumber;DesignedCapacity=$bat.DesignCapacity;FullChargedCapacity=$bat.FullChargeCapacity;CycleCount=$bat.CycleCount}|ConvertTo-Json -Compress)PS";

namespace {

// White space as str.split() sees it (ASCII, the information separators and the Unicode
// spaces firmware strings sometimes carry).
bool is_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A letter or digit other than "0". Outside ASCII, everything but the Latin-1 symbols,
// the general punctuation block and the replacement character counts as a letter.
bool is_meaningful_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9');
  }
  if (c < 0xC0) return false;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c == 0xFFFD) return false;
  return true;
}

bool has(const json& obj, const char* key) { return obj.is_object() && obj.contains(key); }
json member(const json& obj, const char* key) {
  if (!has(obj, key)) return nullptr;
  return obj.at(key);
}
json opt_json(const std::optional<std::string>& s) {
  if (s) return *s;
  return nullptr;
}
std::optional<std::string> opt_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}
json sys_value(const SysFiles& files, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end() || !it->second) return nullptr;
  return *it->second;
}
bool is_empty_value(const json& v) {
  return v.is_null() || ((v.is_string() || v.is_object() || v.is_array()) && v.empty());
}

}  // namespace

std::optional<std::string> _clean_hw_value(const json& value) {
  if (value.is_null()) return std::nullopt;
  std::string raw = text_form(value);
  std::string cleaned;
  bool pending_space = false;
  bool meaningful = false;
  text::for_each_code_point(raw, [&](char32_t c) {
    if (c == 0 || is_space(c)) {
      pending_space = !cleaned.empty();
      return;
    }
    if (pending_space) cleaned.push_back(' ');
    pending_space = false;
    text::append_utf8(cleaned, c);
    if (is_meaningful_char(c)) meaningful = true;
  });
  if (cleaned.empty() || !meaningful) return std::nullopt;
  const std::string lower = text::to_lower(cleaned);
  if (std::find(_GENERIC_HW_VALUES.begin(), _GENERIC_HW_VALUES.end(), lower) !=
      _GENERIC_HW_VALUES.end())
    return std::nullopt;
  return cleaned;
}

bool _looks_virtual(const std::vector<std::optional<std::string>>& values) {
  std::string joined;
  for (const auto& v : values) {
    if (!v || v->empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += *v;
  }
  const std::string lower = text::to_lower(joined);
  for (const auto& marker : _VIRTUAL_HW_MARKERS)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::optional<double> _positive_number(const json& value) {
  if (value.is_null()) return std::nullopt;
  auto v = parse_float(text_form(value));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

std::optional<double> _percent_to_float(const json& value) {
  if (value.is_null()) return std::nullopt;
  std::string t = text_form(value);
  t.erase(std::remove(t.begin(), t.end(), '%'), t.end());
  auto v = parse_float(t);
  if (!v || *v < 0) return std::nullopt;
  return round_to(*v, 1);
}

json _parse_hardware_windows(const json& data) {
  if (!data.is_object()) return json::object();
  json out = json::object();
  out["manufacturer"] = opt_json(_clean_hw_value(member(data, "Manufacturer")));
  out["model"] = opt_json(_clean_hw_value(member(data, "Model")));
  out["serial_number"] = opt_json(_clean_hw_value(member(data, "SerialNumber")));
  return out;
}

json _parse_hardware_macos(const json& hardware_items) {
  if (!hardware_items.is_array()) return json::object();
  for (const auto& item : hardware_items) {
    if (!item.is_object() || !tools::truthy(member(item, "machine_model"))) continue;
    auto name = _clean_hw_value(member(item, "machine_name"));
    auto ident = _clean_hw_value(member(item, "machine_model"));
    std::optional<std::string> model;
    if (name && ident && text::to_lower(*name) != text::to_lower(*ident))
      model = *name + " (" + *ident + ")";
    else
      model = name ? name : ident;
    json out = json::object();
    out["manufacturer"] = "Apple";
    out["model"] = opt_json(model);
    out["serial_number"] = opt_json(_clean_hw_value(member(item, "serial_number")));
    return out;
  }
  return json::object();
}

json _parse_hardware_linux(const SysFiles& dmi) {
  auto first_of = [&](const char* a, const char* b) {
    auto v = _clean_hw_value(sys_value(dmi, a));
    return v ? v : _clean_hw_value(sys_value(dmi, b));
  };
  auto manufacturer = first_of("sys_vendor", "board_vendor");
  auto serial = first_of("product_serial", "board_serial");
  auto model = first_of("product_name", "board_name");
  auto version = _clean_hw_value(sys_value(dmi, "product_version"));
  // A version with a space ("ThinkPad X1") names the machine better than the bare model.
  if (model && version && version->find(' ') != std::string::npos &&
      text::to_lower(*model).find(text::to_lower(*version)) == std::string::npos)
    model = *model + " (" + *version + ")";
  json out = json::object();
  out["manufacturer"] = opt_json(manufacturer);
  out["model"] = opt_json(model);
  out["serial_number"] = opt_json(serial);
  return out;
}

json _parse_battery_windows(const json& data) {
  if (!data.is_object()) return nullptr;
  json bat = json::object();
  auto design = _positive_number(member(data, "DesignedCapacity"));
  auto full = _positive_number(member(data, "FullChargedCapacity"));
  if (design && full) {
    bat["health_percent"] = round_to(*full / *design * 100, 1);
    bat["design_capacity"] = round_whole(*design);
    bat["full_charge_capacity"] = round_whole(*full);
    bat["capacity_unit"] = "mWh";
  }
  if (auto cycles = _positive_number(member(data, "CycleCount")))
    bat["cycle_count"] = truncate_whole(*cycles);
  if (bat.empty()) return nullptr;
  return bat;
}

json _parse_battery_macos(const json& power_items) {
  if (!power_items.is_array()) return nullptr;
  for (const auto& item : power_items) {
    if (!item.is_object()) continue;
    const json info = member(item, "sppower_battery_health_info");
    if (!info.is_object() || info.empty()) continue;
    json bat = json::object();
    const json max_capacity = member(info, "sppower_battery_health_maximum_capacity");
    if (!max_capacity.is_null())
      if (auto pct = _percent_to_float(max_capacity)) bat["health_percent"] = *pct;
    if (auto cycles = _positive_number(member(info, "sppower_battery_cycle_count")))
      bat["cycle_count"] = truncate_whole(*cycles);
    if (auto cond = _clean_hw_value(member(info, "sppower_battery_health")))
      bat["condition"] = *cond;
    if (bat.empty()) return nullptr;
    return bat;
  }
  return nullptr;
}

json _parse_battery_linux(const SysFiles& files) {
  auto non_empty = [&](const char* name) {
    json v = sys_value(files, name);
    return v.is_string() && !v.get_ref<const std::string&>().empty();
  };
  const bool charge_based = non_empty("charge_full_design") || non_empty("charge_full");
  std::optional<double> full, design;
  if (charge_based) {
    full = _positive_number(sys_value(files, "charge_full"));
    design = _positive_number(sys_value(files, "charge_full_design"));
  } else {
    full = _positive_number(sys_value(files, "energy_full"));
    design = _positive_number(sys_value(files, "energy_full_design"));
  }
  // The kernel reports micro-amp-hours or micro-watt-hours.
  json bat = json::object();
  if (full && design) bat["health_percent"] = round_to(*full / *design * 100, 1);
  if (design) bat["design_capacity"] = round_whole(*design / 1000);
  if (full) bat["full_charge_capacity"] = round_whole(*full / 1000);
  if (full || design) bat["capacity_unit"] = charge_based ? "mAh" : "mWh";
  if (auto cycles = _positive_number(sys_value(files, "cycle_count")))
    bat["cycle_count"] = truncate_whole(*cycles);
  if (bat.empty()) return nullptr;
  return bat;
}

std::optional<std::string> _read_sys_file(const fs::path& path) {
  auto bytes = read_file_bytes(path.string());
  if (!bytes) return std::nullopt;
  return text::strip(text::utf8_replace(*bytes));
}

json _hardware_profile_windows(const Host& host) {
  RunOptions opts;
  opts.timeout = 30s;
  opts.creation_flags = CREATE_NO_WINDOW_FLAG;
  TextRunResult r = run_text(*host.runner, host.os_name,
                             {"powershell", "-NoProfile", "-Command", WINDOWS_HARDWARE_SCRIPT}, opts);
  if (r.exit_code != 0 || text::strip(r.stdout_text).empty()) return json::object();
  const json data = json::parse(r.stdout_text);
  json profile = _parse_hardware_windows(data);
  if (json bat = _parse_battery_windows(data); !bat.is_null()) profile["battery"] = std::move(bat);
  return profile;
}

json _hardware_profile_macos(const Host& host) {
  RunOptions opts;
  opts.timeout = 30s;
  TextRunResult r = run_text(*host.runner, host.os_name,
                             {"system_profiler", "-json", "SPHardwareDataType", "SPPowerDataType"},
                             opts);
  if (r.exit_code != 0 || text::strip(r.stdout_text).empty()) return json::object();
  const json data = json::parse(r.stdout_text);
  if (!data.is_object()) throw ValueError("system_profiler output is not a JSON object");
  json profile = _parse_hardware_macos(member(data, "SPHardwareDataType"));
  if (json bat = _parse_battery_macos(member(data, "SPPowerDataType")); !bat.is_null())
    profile["battery"] = std::move(bat);
  return profile;
}

json _hardware_profile_linux(const fs::path& dmi_dir, const fs::path& power_supply_dir) {
  SysFiles dmi;
  for (const char* name : {"sys_vendor", "product_name", "product_version", "board_vendor",
                           "board_name", "product_serial", "board_serial"})
    dmi[name] = _read_sys_file(dmi_dir / name);
  json profile = _parse_hardware_linux(dmi);

  std::vector<std::string> batteries;
  std::error_code ec;
  for (fs::directory_iterator it(power_supply_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("BAT", 0) == 0) batteries.push_back(std::move(name));
  }
  std::sort(batteries.begin(), batteries.end());  // as strings: BAT0, BAT1, BAT10, BAT2
  for (const auto& name : batteries) {
    SysFiles files;
    for (const char* f :
         {"charge_full", "charge_full_design", "energy_full", "energy_full_design", "cycle_count"})
      files[f] = _read_sys_file(power_supply_dir / name / f);
    if (json bat = _parse_battery_linux(files); !bat.is_null()) {
      profile["battery"] = std::move(bat);
      break;
    }
  }
  return profile;
}

namespace {
std::mutex g_profile_mutex;
std::optional<json> g_cached_hardware_profile;
}  // namespace

json _get_hardware_profile() { return _get_hardware_profile(velarix::host()); }

json _get_hardware_profile(const Host& host, const LinuxHardwarePaths& paths) {
  // Held across collection: check, collect and store happen as one step.
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  if (g_cached_hardware_profile) return *g_cached_hardware_profile;
  json raw;
  try {
    if (host.os_name == "Windows")
      raw = _hardware_profile_windows(host);
    else if (host.os_name == "Darwin")
      raw = _hardware_profile_macos(host);
    else if (host.os_name == "Linux")
      raw = _hardware_profile_linux(paths.dmi_dir, paths.power_supply_dir);
    else
      return json::object();
  } catch (const std::exception& e) {
    log::debug("Hardware profile collection failed: {}", e.what());
    return json::object();
  }
  json profile = json::object();
  if (raw.is_object())
    for (auto& [key, value] : raw.items())
      if (!is_empty_value(value)) profile[key] = value;
  if (profile.empty()) return profile;
  profile["is_virtual"] =
      _looks_virtual({opt_string(member(profile, "manufacturer")), opt_string(member(profile, "model"))});
  g_cached_hardware_profile = profile;
  return profile;
}

void _reset_hardware_profile_cache() {
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  g_cached_hardware_profile.reset();
}

}  // namespace velarix::inventory
