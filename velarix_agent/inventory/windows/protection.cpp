// Windows protection status: Windows Defender, through Get-MpComputerStatus.
#include "velarix_agent/inventory/protection.hpp"

#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

using namespace std::chrono_literals;

// The selected property names are the keys that _defender_status_from_reply reads, so the two must
// change together.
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
  // The pattern is 19 characters long, so a fraction of a second and a zone suffix are cut off.
  return text::first_chars(t, 19);
}

// The value is passed on with whatever JSON type it has. A missing key becomes null, which keeps
// the output key present.
json field(const json& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? json(nullptr) : *it;
}

}  // namespace

json _defender_status_from_reply(const json& reply) {
  // An array or a plain value gives null, the same result as a failed query, so a caller has one
  // case to handle for an unknown status.
  if (!reply.is_object()) return nullptr;
  json out = json::object();
  out["antivirus_enabled"] = field(reply, "AntivirusEnabled");
  out["realtime_protection"] = field(reply, "RealTimeProtectionEnabled");
  out["signatures_updated"] = date_field(reply, "AntivirusSignatureLastUpdated");
  out["last_quick_scan"] = date_field(reply, "QuickScanEndTime");
  return out;
}

// A non-zero exit code, blank output, malformed JSON and an exception from the runner all end as
// null, so a failed query does not cost the caller the rest of its data.
json _get_defender_status_windows(const Host& host) {
  try {
    RunOptions opts;
    opts.timeout = 10s;
    opts.creation_flags = CREATE_NO_WINDOW_FLAG;
    TextRunResult r = run_text(*host.runner, host.os_name,
                               {"powershell", "-NoProfile", "-Command", DEFENDER_STATUS_COMMAND}, opts);
    // PowerShell can exit with 0 and print nothing; that counts as no status too.
    if (r.exit_code != 0 || text::strip(r.stdout_text).empty()) return nullptr;
    return _defender_status_from_reply(json::parse(r.stdout_text));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace velarix::inventory
