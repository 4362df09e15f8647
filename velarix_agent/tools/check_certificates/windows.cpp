// check_certificates on Windows: one PowerShell script over the local machine's stores.
#include <algorithm>
#include <exception>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/check_certificates/check_certificates.hpp"
#include "velarix_agent/tools/support/powershell.hpp"

namespace velarix::tools {

// Stores are opened with OpenExistingOnly, so a missing one throws, and the empty catch lets it
// add nothing while the others go on. Expired compares the times directly because DaysLeft is cut
// toward zero: an end 12 hours ago gives 0 days, yet Expired is true and ExpiringSoon false. With
// no certificates at all the script prints nothing.
std::string CheckCertificatesTool::_windows_script(std::int64_t threshold,
                                                   const std::vector<std::string>& stores) {
  std::string names;
  for (const auto& s : stores) {
    if (!names.empty()) names += ",";
    // Each name goes through powershell_literal before it joins the script text; adding one raw
    // would let its characters be read as script.
    names += powershell_literal(s);
  }
  // Request values appear only as the number and the literals above.
  return "$now = Get-Date\n"
         "$warn = " + std::to_string(threshold) + "\n"
         "$storeNames = @(" + names + ")\n"
         "$out = New-Object System.Collections.ArrayList\n"
         "foreach ($storeName in $storeNames) {\n"
         "  $store = $null\n"
         "  try {\n"
         "    $store = New-Object System.Security.Cryptography.X509Certificates.X509Store("
         "$storeName, [System.Security.Cryptography.X509Certificates.StoreLocation]::LocalMachine)\n"
         "    $store.Open([System.Security.Cryptography.X509Certificates.OpenFlags]'ReadOnly, OpenExistingOnly')\n"
         "    foreach ($cert in $store.Certificates) {\n"
         "      $daysLeft = [long][Math]::Truncate(($cert.NotAfter - $now).TotalDays)\n"
         "      $expired = $cert.NotAfter -lt $now\n"
         "      [void]$out.Add([PSCustomObject]@{\n"
         "        Store = $storeName\n"
         "        Subject = $cert.Subject\n"
         "        Issuer = $cert.Issuer\n"
         "        Thumbprint = $cert.Thumbprint\n"
         "        NotBefore = $cert.NotBefore.ToString('yyyy-MM-dd')\n"
         "        NotAfter = $cert.NotAfter.ToString('yyyy-MM-dd')\n"
         "        DaysLeft = $daysLeft\n"
         "        Expired = $expired\n"
         "        ExpiringSoon = (-not $expired) -and ($daysLeft -le $warn)\n"
         "        SelfSigned = $cert.Subject -eq $cert.Issuer\n"
         "        FriendlyName = $cert.FriendlyName\n"
         "      })\n"
         "    }\n"
         "  } catch {\n"
         "  } finally {\n"
         "    if ($store) { $store.Close() }\n"
         "  }\n"
         "}\n"
         "if ($out.Count -gt 0) { $out | ConvertTo-Json -Depth 3 }\n";
}

// Turns one object printed by the script into the record form of the other systems. The key names
// must match those in _windows_script, since a misspelt one would only produce the fallback.
json CheckCertificatesTool::_windows_record(const json& item) {
  auto text = [&](const char* key) { return support::member_or_empty(item, key); };
  // The fallback replaces an absent key only; a null that is present is passed on as null.
  auto value = [&](const char* key, json fallback) {
    auto it = item.find(key);
    return it == item.end() ? fallback : *it;
  };
  json r = json::object();
  r["store"] = text("Store");
  r["subject"] = text("Subject");
  r["issuer"] = text("Issuer");
  r["thumbprint"] = text("Thumbprint");
  r["friendly_name"] = text("FriendlyName");
  r["not_before"] = text("NotBefore");
  r["not_after"] = text("NotAfter");
  r["days_left"] = value("DaysLeft", 0);
  r["expired"] = value("Expired", false);
  r["expiring_soon"] = value("ExpiringSoon", false);
  r["self_signed"] = value("SelfSigned", false);
  return r;
}

// One script covers all stores, so a failure to run it or to read its output replaces the whole
// result with a single error object, unlike the error records for single stores on the other
// systems.
json CheckCertificatesTool::_collect_windows(const Host& host, std::int64_t threshold,
                                             const std::vector<std::string>& stores,
                                             const json& threshold_shown) {
  TextRunResult run;
  try {
    run = support::run_child(host, support::powershell_argv(_windows_script(threshold, stores), true), 30);
  } catch (const std::exception& e) {
    return json{{"error", "Failed to run certificate check: " + net::error_text(e)}};
  }
  std::vector<json> records;
  try {
    // The ROOT store is never empty: when it is asked for, no output at all is a failure.
    const bool root_asked = std::any_of(stores.begin(), stores.end(), [](const std::string& s) {
      // Windows store names ignore case, so "Root" and "ROOT" have to count as the same store
      // here.
      return text::to_lower(s) == "root";
    });
    // For other stores empty output is a normal answer, since they may be empty or absent and the
    // script then prints nothing.
    auto items = root_asked ? powershell_records_expected(run) : powershell_records(run);
    // The whole list is checked before the first record is built from it.
    support::require_objects(items);
    for (const auto& item : items) records.push_back(_windows_record(item));
  } catch (const std::exception& e) {
    // Records built before the exception are dropped, so a caller gets either the full list or the
    // error.
    return json{{"error", "Failed to parse certificate data: " + net::error_text(e)}};
  }
  return _result(std::move(records), threshold_shown, stores);
}

}  // namespace velarix::tools
