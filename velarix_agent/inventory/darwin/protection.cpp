// macOS protection status: Gatekeeper, the Application Firewall and the XProtect bundle
// version.
#include "velarix_agent/inventory/protection.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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

}  // namespace velarix::inventory
