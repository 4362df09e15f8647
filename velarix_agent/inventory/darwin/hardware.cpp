// macOS hardware profile: system_profiler's hardware and power data types.
#include "velarix_agent/inventory/hardware.hpp"

#include "velarix_agent/errors.hpp"
#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/inventory/hardware_os.hpp"
#include "velarix_agent/json_support.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

using namespace std::chrono_literals;

// Runs system_profiler once for both data types and turns its JSON reply into a profile object.
// _hardware_profile_macos drives the work and hands each top-level array to its own parser. With
// no usable item the identity parser gives an empty object and the battery parser gives null, so
// the battery key is added only when there is something to report. A failed exit or blank output
// gives an empty profile, while malformed JSON throws and is left to _get_hardware_profile to
// catch.
json _parse_hardware_macos(const json& hardware_items) {
  if (!hardware_items.is_array()) return json::object();
  for (const auto& item : hardware_items) {
    if (!item.is_object() || !truthy(hw::member(item, "machine_model"))) continue;
    auto name = _clean_hw_value(hw::member(item, "machine_name"));
    auto ident = _clean_hw_value(hw::member(item, "machine_model"));
    std::optional<std::string> model;
    // Both parts are shown only when they differ ignoring case: "MacBook Pro" and "Mac14,9" give
    // "MacBook Pro (Mac14,9)". If cleaning drops one of them, the other stands alone.
    if (name && ident && text::to_lower(*name) != text::to_lower(*ident))
      model = *name + " (" + *ident + ")";
    else
      model = name ? name : ident;
    json out = json::object();
    out["manufacturer"] = "Apple";
    out["model"] = hw::opt_json(model);
    out["serial_number"] = hw::opt_json(_clean_hw_value(hw::member(item, "serial_number")));
    return out;
  }
  return json::object();
}

json _parse_battery_macos(const json& power_items) {
  if (!power_items.is_array()) return nullptr;
  for (const auto& item : power_items) {
    if (!item.is_object()) continue;
    const json info = hw::member(item, "sppower_battery_health_info");
    if (!info.is_object() || info.empty()) continue;
    json bat = json::object();
    const json max_capacity = hw::member(info, "sppower_battery_health_maximum_capacity");
    if (!max_capacity.is_null())
      if (auto pct = _percent_to_float(max_capacity)) bat["health_percent"] = *pct;
    // _positive_number rejects zero, so a count of 0 leaves the key out.
    if (auto cycles = _positive_number(hw::member(info, "sppower_battery_cycle_count")))
      bat["cycle_count"] = truncate_whole(*cycles);
    if (auto cond = _clean_hw_value(hw::member(info, "sppower_battery_health")))
      bat["condition"] = *cond;
    // The first item with a non-empty health object decides the result; later items are not tried
    // even when none of its readings is usable.
    if (bat.empty()) return nullptr;
    return bat;
  }
  return nullptr;
}

json _hardware_profile_macos(const Host& host) {
  RunOptions opts;
  opts.timeout = 30s;
  TextRunResult r = run_text(*host.runner, host.os_name,
                             {"system_profiler", "-json", "SPHardwareDataType", "SPPowerDataType"},
                             opts);
  // Blank output is caught here because empty text is not valid JSON and would make the parse
  // throw.
  if (r.exit_code != 0 || text::strip(r.stdout_text).empty()) return json::object();
  const json data = json::parse(r.stdout_text);
  if (!data.is_object()) throw ValueError("system_profiler output is not a JSON object");
  json profile = _parse_hardware_macos(hw::member(data, "SPHardwareDataType"));
  if (json bat = _parse_battery_macos(hw::member(data, "SPPowerDataType")); !bat.is_null())
    profile["battery"] = std::move(bat);
  return profile;
}

}  // namespace velarix::inventory
