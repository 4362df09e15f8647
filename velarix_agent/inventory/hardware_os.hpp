#pragma once
// Internal to the hardware-profile collectors: small JSON look-ups the per-OS parsers
// (inventory/windows, darwin, linux) share. Not part of the public hardware interface.
#include <optional>
#include <string>

#include "velarix_agent/inventory/hardware.hpp"

namespace velarix::inventory::hw {

inline bool has(const json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// The member's value, or null when `obj` is not an object or lacks the key.
inline json member(const json& obj, const char* key) {
  if (!has(obj, key)) return nullptr;
  return obj.at(key);
}

inline json opt_json(const std::optional<std::string>& s) {
  if (s) return *s;
  return nullptr;
}

inline std::optional<std::string> opt_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A file's content as a JSON string, or null when the file is not listed or unreadable.
inline json sys_value(const SysFiles& files, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end() || !it->second) return nullptr;
  return *it->second;
}

}  // namespace velarix::inventory::hw
