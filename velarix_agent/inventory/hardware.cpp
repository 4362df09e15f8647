// The shared value cleaners and number readings, and the profile for the host's OS name
// (the per-OS parsers and collectors are in inventory/windows, darwin and linux).
#include "velarix_agent/inventory/hardware.hpp"

#include <algorithm>
#include <mutex>

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/inventory/hardware_os.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

// Cleans raw firmware values, reads numbers out of them and assembles the cached hardware profile.
// _get_hardware_profile picks a collector by OS, drops null members and empty containers, derives
// is_virtual from the maker and model, and stores the result. The macOS and Linux parsers call
// back into the cleaners here, so placeholder texts are already gone when the virtual check runs.
// The cache is shared by the whole process and is touched only under g_profile_mutex.
const std::vector<std::string> GENERIC_HW_VALUES = {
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

// Entries must be lower case, since only the text being searched is lower-cased.
const std::vector<std::string> VIRTUAL_HW_MARKERS = {
    "alibaba cloud", "amazon ec2", "apple virtual", "bhyve",       "bochs",
    "google compute engine",      "hyper-v",      "innotek",     "kvm",
    "openstack",     "oracle vm",  "ovirt",        "parallels",   "proxmox",
    "qemu",          "virtual machine", "virtual platform", "virtualbox", "vmware",
    "xen",
};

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

// A letter or digit of any script other than the digit "0".
bool is_meaningful_char(char32_t c) { return c != '0' && text::is_alnum(c); }

// Numbers and booleans never count as empty, so a 0 or false member stays in the profile.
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
    // A run of white space or NULs becomes one space, written only when another character follows.
    // Leading and trailing runs therefore vanish: "  Dell \t Inc. " becomes "Dell Inc.".
    if (c == 0 || is_space(c)) {
      pending_space = !cleaned.empty();
      return;
    }
    if (pending_space) cleaned.push_back(' ');
    pending_space = false;
    text::append_utf8(cleaned, c);
    if (is_meaningful_char(c)) meaningful = true;
  });
  // Text made only of zeros and punctuation, such as "0000-0000", is rejected here without needing
  // a list entry.
  if (cleaned.empty() || !meaningful) return std::nullopt;
  // The lower-cased copy serves the comparison only; the caller gets the original case. The whole
  // text must match, so "OEM" is dropped but "OEM Server" is kept.
  const std::string lower = text::to_lower(cleaned);
  if (std::find(GENERIC_HW_VALUES.begin(), GENERIC_HW_VALUES.end(), lower) !=
      GENERIC_HW_VALUES.end())
    return std::nullopt;
  return cleaned;
}

bool _looks_virtual(const std::vector<std::optional<std::string>>& values) {
  std::string joined;
  for (const auto& v : values) {
    if (!v || v->empty()) continue;
    // The space lets a marker match across two values: "Oracle" and "VM Server" join to text that
    // contains "oracle vm".
    if (!joined.empty()) joined.push_back(' ');
    joined += *v;
  }
  const std::string lower = text::to_lower(joined);
  for (const auto& marker : VIRTUAL_HW_MARKERS)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::optional<double> _positive_number(const json& value) {
  if (value.is_null()) return std::nullopt;
  // Going through the text form lets the number 312 and the string "312" read alike. Text that
  // does not parse gives nullopt, as do zero and negative numbers.
  auto v = parse_float(text_form(value));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

std::optional<double> _percent_to_float(const json& value) {
  if (value.is_null()) return std::nullopt;
  std::string t = text_form(value);
  // "87.46%" loses its sign and is rounded to one decimal, 87.5. Unlike _positive_number, zero is
  // accepted; there is no upper limit.
  t.erase(std::remove(t.begin(), t.end(), '%'), t.end());
  auto v = parse_float(t);
  if (!v || *v < 0) return std::nullopt;
  return round_to(*v, 1);
}

namespace {
std::mutex g_profile_mutex;
std::optional<json> g_cached_hardware_profile;
}  // namespace

json _get_hardware_profile(const Host& host, const LinuxHardwarePaths& paths) {
  // Held across collection: check, collect and store happen as one step.
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  if (g_cached_hardware_profile) return *g_cached_hardware_profile;
  json raw;
  try {
    switch (host.os()) {
      case Os::windows: raw = _hardware_profile_windows(host); break;
      case Os::darwin: raw = _hardware_profile_macos(host); break;
      case Os::linux: raw = _hardware_profile_linux(paths.dmi_dir, paths.power_supply_dir); break;
      case Os::other: return json::object();
    }
  } catch (const std::exception& e) {
    // A failure is logged and not cached, so the next call collects again.
    log::debug("Hardware profile collection failed: {}", e.what());
    return json::object();
  }
  // Parsers report unknown fields as null; copying member by member leaves those keys out of the
  // final profile.
  json profile = json::object();
  if (raw.is_object())
    for (auto& [key, value] : raw.items())
      if (!is_empty_value(value)) profile[key] = value;
  // This test must come before is_virtual is added, or the flag alone would make an empty profile
  // look filled and it would be cached.
  if (profile.empty()) return profile;
  profile["is_virtual"] = _looks_virtual({hw::opt_string(hw::member(profile, "manufacturer")),
                                          hw::opt_string(hw::member(profile, "model"))});
  g_cached_hardware_profile = profile;
  return profile;
}

void _reset_hardware_profile_cache() {
  // Waits for a collection in progress, because that holds the same mutex until its result is
  // stored.
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  g_cached_hardware_profile.reset();
}

}  // namespace velarix::inventory
