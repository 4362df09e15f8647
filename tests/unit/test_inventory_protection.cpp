// Protection status: the Windows reply mapping and the XProtect property list.
#include <gtest/gtest.h>

#include <fstream>

#include "velarix_agent/inventory/protection.hpp"
#include "velarix_agent/json_text.hpp"

namespace vx_unit_inventory_protection {

using namespace velarix::inventory;
using velarix::json;
using velarix::json_text;

namespace {
// VX_FIXTURES_DIR is pasted in as a macro, so the path is fixed when the test is built. The name
// is appended unchecked, which lets a test ask for a file that is not there.
std::string fixture(const std::string& name) {
  return std::string(VX_FIXTURES_DIR) + "/inventory/" + name;
}
}  // namespace

// Each reply is mapped and then compared as serialised text, so the key order and the difference
// between null and "" count as much as the values.
TEST(DefenderReply, FieldsAndCuts) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  // Date values are cut to 19 characters, the length of "2026-12-14T08:15:30", which drops the
  // fraction and the zone. "/Date(" plus 13 digits is also 19, so the closing ")/" goes. An object
  // is turned into JSON text first and cut afterwards, even in the middle of that text. The
  // 17-digit number becomes a string and is kept whole.
  const Case cases[] = {
      {R"({"AntivirusEnabled":true,"RealTimeProtectionEnabled":false,)"
       R"("AntivirusSignatureLastUpdated":"2026-12-14T08:15:30.1234567+01:00","QuickScanEndTime":null})",
       R"({"antivirus_enabled": true, "realtime_protection": false, "signatures_updated": "2026-12-14T08:15:30", "last_quick_scan": ""})"},
      // Missing fields: booleans null, dates empty; short strings are kept whole.
      {R"({"AntivirusSignatureLastUpdated":"2026-12-14"})",
       R"({"antivirus_enabled": null, "realtime_protection": null, "signatures_updated": "2026-12-14", "last_quick_scan": ""})"},
      // Older PowerShell writes dates as "\/Date(ms)\/" or wraps them in an object.
      {R"({"AntivirusEnabled":true,"AntivirusSignatureLastUpdated":"\/Date(1765700130123)\/",)"
       R"("QuickScanEndTime":{"value":"\/Date(1)\/","DateTime":"Monday"}})",
       R"J({"antivirus_enabled": true, "realtime_protection": null, "signatures_updated": "/Date(1765700130123", "last_quick_scan": "{\"value\": \"/Date(1)"})J"},
      {R"({"QuickScanEndTime":20261214081530123})",
       R"({"antivirus_enabled": null, "realtime_protection": null, "signatures_updated": "", "last_quick_scan": "20261214081530123"})"},
      // The cut counts characters, not bytes.
      {R"({"QuickScanEndTime":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
       R"({"antivirus_enabled": null, "realtime_protection": null, "signatures_updated": "", "last_quick_scan": "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})"},
      {"[]", "null"},
      {"42", "null"},
  };
  // The parse runs here, before the mapping, so a reply in the table has to be valid JSON. Valid
  // JSON that is no object, such as [] or 42, maps to null.
  for (const auto& c : cases)
    EXPECT_EQ(json_text(_defender_status_from_reply(json::parse(c.reply))), c.expected) << c.reply;
}

// The fixtures carry different versions, so a mix-up of the two formats' files would show.
TEST(XProtectPlist, XmlBinaryAndBad) {
  EXPECT_EQ(plist_string(fixture("xprotect_info.xml.plist"), "CFBundleShortVersionString"), "5284");
  EXPECT_EQ(plist_string(fixture("xprotect_info.bin.plist"), "CFBundleShortVersionString"), "5285");
  // A missing key gives nullopt, not an empty string.
  EXPECT_EQ(plist_string(fixture("xprotect_info_no_version.xml.plist"), "CFBundleShortVersionString"),
            std::nullopt);
  // Bad input must end in nullopt as well; an exception would fail the test.
  for (const char* bad : {"truncated.json", "non_utf8.json", "empty.txt", "missing.plist"})
    EXPECT_EQ(plist_string(fixture(bad), "CFBundleShortVersionString"), std::nullopt) << bad;
  // Any top-level string can be read.
  EXPECT_EQ(plist_string(fixture("xprotect_info.xml.plist"), "CFBundleIdentifier"),
            "com.apple.XProtectFramework.XProtect");
}

}  // namespace vx_unit_inventory_protection
