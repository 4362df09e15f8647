// Windows hardware profile: one PowerShell run (CIM identity, powercfg battery report).
#include "velarix_agent/inventory/hardware.hpp"

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/inventory/hardware_os.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

using namespace std::chrono_literals;

// Errors are silenced so that a failed query leaves its fields null instead of stopping the
// script. The battery report goes to a temporary file with a fresh GUID in its name, which keeps
// concurrent runs apart, and the file is removed even when its XML cannot be read. With several
// batteries the first one is taken. The property names at the end are the keys that the two
// parsers below look up.
const char* const WINDOWS_HARDWARE_SCRIPT =
    R"PS($ErrorActionPreference='SilentlyContinue';$cs=Get-CimInstance Win32_ComputerSystem;$bios=Get-CimInstance Win32_BIOS;$bat=$null;$f=Join-Path $env:TEMP ('vx_bat_'+[guid]::NewGuid().ToString('N')+'.xml');powercfg /batteryreport /output $f /xml | Out-Null;if(Test-Path $f){try{[xml]$x=Get-Content $f -Raw;$bat=$x.BatteryReport.Batteries.Battery|Select-Object -First 1}catch{};Remove-Item $f -Force};[PSCustomObject]@{Manufacturer=$cs.Manufacturer;Model=$cs.Model;SerialNumber=$bios.SerialNumber;DesignedCapacity=$bat.DesignCapacity;FullChargedCapacity=$bat.FullChargeCapacity;CycleCount=$bat.CycleCount}|ConvertTo-Json -Compress)PS";

json _parse_hardware_windows(const json& data) {
  // An empty object rather than null, because the caller adds the battery to this result by key.
  if (!data.is_object()) return json::object();
  json out = json::object();
  out["manufacturer"] = hw::opt_json(_clean_hw_value(hw::member(data, "Manufacturer")));
  out["model"] = hw::opt_json(_clean_hw_value(hw::member(data, "Model")));
  out["serial_number"] = hw::opt_json(_clean_hw_value(hw::member(data, "SerialNumber")));
  return out;
}

json _parse_battery_windows(const json& data) {
  if (!data.is_object()) return nullptr;
  json bat = json::object();
  auto design = _positive_number(hw::member(data, "DesignedCapacity"));
  auto full = _positive_number(hw::member(data, "FullChargedCapacity"));
  // The percentage is a ratio, so both capacities are needed: 45000 of 50000 gives 90.0. It is not
  // capped, and a full charge above the design value gives more than 100.
  if (design && full) {
    bat["health_percent"] = round_to(*full / *design * 100, 1);
    bat["design_capacity"] = round_whole(*design);
    bat["full_charge_capacity"] = round_whole(*full);
    bat["capacity_unit"] = "mWh";
  }
  // Independent of the capacities, so a battery entry may hold the cycle count alone.
  if (auto cycles = _positive_number(hw::member(data, "CycleCount")))
    bat["cycle_count"] = truncate_whole(*cycles);
  // Null tells the caller to leave the "battery" key out.
  if (bat.empty()) return nullptr;
  return bat;
}

json _hardware_profile_windows(const Host& host) {
  RunOptions opts;
  opts.timeout = 30s;
  opts.creation_flags = CREATE_NO_WINDOW_FLAG;
  TextRunResult r = run_text(*host.runner, host.os_name,
                             {"powershell", "-NoProfile", "-Command", WINDOWS_HARDWARE_SCRIPT}, opts);
  // Blank output is caught before the parse, which throws on empty text. Malformed text still
  // throws, and that exception goes to the caller.
  if (r.exit_code != 0 || text::strip(r.stdout_text).empty()) return json::object();
  const json data = json::parse(r.stdout_text);
  json profile = _parse_hardware_windows(data);
  if (json bat = _parse_battery_windows(data); !bat.is_null()) profile["battery"] = std::move(bat);
  return profile;
}

}  // namespace velarix::inventory
