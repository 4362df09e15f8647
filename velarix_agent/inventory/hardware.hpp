#pragma once
// The hardware profile: maker, model, serial number, battery health and the
// virtual-machine flag. Collected once per process (the first non-empty profile is kept);
// parsing is done by pure functions of the raw platform output.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velarix_agent/json.hpp"

namespace velarix {
class Host;
}  // namespace velarix

namespace velarix::inventory {

// Firmware placeholders, compared with the lower-cased, single-spaced text.
extern const std::vector<std::string> GENERIC_HW_VALUES;
// Hypervisor names, matched as substrings of the lower-cased text.
extern const std::vector<std::string> VIRTUAL_HW_MARKERS;

inline constexpr const char* DMI_DIR = "/sys/class/dmi/id";
inline constexpr const char* POWER_SUPPLY_DIR = "/sys/class/power_supply";  // BAT* below it

// The Windows collector's PowerShell script (one launch for identity and battery).
extern const char* const WINDOWS_HARDWARE_SCRIPT;

// File name -> trimmed content (nullopt when unreadable).
using SysFiles = std::map<std::string, std::optional<std::string>>;

std::optional<std::string> _clean_hw_value(const json& value);
bool _looks_virtual(const std::vector<std::optional<std::string>>& values);
std::optional<double> _positive_number(const json& value);
std::optional<double> _percent_to_float(const json& value);

// Identity parsers: {"manufacturer", "model", "serial_number"} (string or null each), or {}.
json _parse_hardware_windows(const json& data);
json _parse_hardware_macos(const json& hardware_items);
json _parse_hardware_linux(const SysFiles& dmi);

// Battery parsers: a non-empty battery object, or null.
json _parse_battery_windows(const json& data);
json _parse_battery_macos(const json& power_items);
json _parse_battery_linux(const SysFiles& files);

// Whole file as UTF-8 (bad bytes replaced), trimmed; nullopt on any OS error.
std::optional<std::string> _read_sys_file(const std::filesystem::path& path);

// Raw profiles of one system, through the host's process runner; may raise (time-out,
// unparsable output).
json _hardware_profile_windows(const Host& host);
json _hardware_profile_macos(const Host& host);
json _hardware_profile_linux(const std::filesystem::path& dmi_dir = DMI_DIR,
                             const std::filesystem::path& power_supply_dir = POWER_SUPPLY_DIR);

// Where the Linux collector looks (tests point it at temp folders).
struct LinuxHardwarePaths {
  std::filesystem::path dmi_dir = DMI_DIR;
  std::filesystem::path power_supply_dir = POWER_SUPPLY_DIR;
};

// The profile for the host's OS name: a copy of the cached one when cached; never raises.
json _get_hardware_profile(const Host& host, const LinuxHardwarePaths& paths = {});

// Empties the process-wide cache (tests).
void _reset_hardware_profile_cache();

}  // namespace velarix::inventory
