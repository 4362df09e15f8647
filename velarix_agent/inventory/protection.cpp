#include "velarix_agent/inventory/protection.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const DEFENDER_STATUS_COMMAND =
    "Get-MpComputerStatus | Select-Object AntivirusEnabled, RealTimeProtectionEnabled, "
    "AntivirusSignatureLastUpdated, QuickScanEndTime | ConvertTo-Json";

namespace {

// A date field as text, cut to "YYYY-MM-DDTHH:MM:SS". Missing and null give "";
// numbers and objects (older PowerShell wraps dates) are cut from their JSON text.
std::string date_field(const json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return "";
  std::string t = it->is_string() ? it->get<std::string>() : json_text(*it);
  return text::first_chars(t, 19);
}

json field(const json& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? json(nullptr) : *it;
}

// The probe's standard output, lower-cased; nullopt when it could not be run or decoded.
std::optional<std::string> probe_output(const Host& host, const std::vector<std::string>& argv) {
  try {
    RunOptions opts;
    opts.timeout = 5s;
    return text::to_lower(run_text(*host.runner, host.os_name, argv, opts).stdout_text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json word_state(const std::optional<std::string>& out, const char* on, const char* off) {
  if (!out) return nullptr;
  if (out->find(on) != std::string::npos) return true;
  if (out->find(off) != std::string::npos) return false;
  return nullptr;
}

}  // namespace

json _defender_status_from_reply(const json& reply) {
  if (!reply.is_object()) return nullptr;
  json out = json::object();
  out["antivirus_enabled"] = field(reply, "AntivirusEnabled");
  out["realtime_protection"] = field(reply, "RealTimeProtectionEnabled");
  out["signatures_updated"] = date_field(reply, "AntivirusSignatureLastUpdated");
  out["last_quick_scan"] = date_field(reply, "QuickScanEndTime");
  return out;
}

json _get_defender_status_windows(const Host& host) {
  try {
    RunOptions opts;
    opts.timeout = 10s;
    opts.creation_flags = CREATE_NO_WINDOW_FLAG;
    TextRunResult r = run_text(*host.runner, host.os_name,
                               {"powershell", "-NoProfile", "-Command", DEFENDER_STATUS_COMMAND}, opts);
    if (r.exit_code != 0 || text::strip(r.stdout_text).empty()) return nullptr;
    return _defender_status_from_reply(json::parse(r.stdout_text));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<std::string> plist_string(const fs::path& file, const std::string& key) {
  // Info.plist files are a few kilobytes; anything far larger is not one.
  constexpr std::size_t kMaxBytes = 16u << 20;
  auto bytes = read_file_bytes(file.string(), kMaxBytes);
  if (!bytes || bytes->empty()) return std::nullopt;

  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, key.c_str());
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // Read through the pointer and length: plist_get_string_val asserts (and so aborts the
  // process) on a string that holds a NUL character, which a binary list can carry.
  std::uint64_t length = 0;
  const char* val = plist_get_string_ptr(node, &length);
  if (!val) return std::nullopt;
  return std::string(val, static_cast<std::size_t>(length));
}

json _get_defender_status_macos(const Host& host, const fs::path& xprotect_plist) {
  json gatekeeper = word_state(probe_output(host, {"spctl", "--status"}),
                               "assessments enabled", "assessments disabled");
  // "enabled" is tested first.
  json firewall =
      word_state(probe_output(host, {SOCKETFILTERFW, "--getglobalstate"}), "enabled", "disabled");
  json xprotect = nullptr;
  try {
    if (auto v = plist_string(xprotect_plist, "CFBundleShortVersionString")) xprotect = *v;
  } catch (const std::exception&) {
  }
  if (gatekeeper.is_null() && firewall.is_null() && xprotect.is_null()) return nullptr;
  json out = json::object();
  out["antivirus_enabled"] = gatekeeper;
  out["realtime_protection"] = firewall;
  out["signatures_updated"] = xprotect;
  return out;
}

json _get_defender_status(const Host& host) {
  try {
    if (host.os_name == "Windows") return _get_defender_status_windows(host);
    if (host.os_name == "Darwin") return _get_defender_status_macos(host);
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace velarix::inventory
