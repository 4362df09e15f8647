// check_browser_extensions over profile trees built here, on fake Windows and macOS hosts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_browser_extensions/check_browser_extensions.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vx_unit_check_browser_extensions {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

using vx_test::TempDir;

// The missing parent folders are made here, so a test can name a file at depth without preparing
// its path. Binary mode keeps the bytes as given, which the invalid UTF-8 case needs, and the
// temporary stream closes at the end of the statement, so the file is complete before the tool
// runs.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Builds the Chromium layout of Extensions, then id, then version folder, then manifest. The
// version argument names the folder, while the version the tool reports comes from the manifest,
// so the two can differ: folder 9.0_0 goes with version 9.0.
void extension(const fs::path& profile, const std::string& id, const std::string& version,
               const json& manifest) {
  write(profile / "Extensions" / id / version / "manifest.json", json_text(manifest));
}

json run(Host& h, json params = json::object()) {
  return vx_test::run_tool(CHECK_BROWSER_EXTENSIONS_TOOL, h, std::move(params));
}

// "browser id name version suspicious" per record, in result order.
std::vector<std::string> summary(const json& r) {
  // get<std::string> throws on a value that is no string, so building the lines also checks the
  // field types. An empty version leaves its separator behind: "all2@x" without a version and
  // flagged ends in two spaces and "!".
  std::vector<std::string> out;
  for (const auto& e : r["extensions"])
    out.push_back(e["browser"].get<std::string>() + " " + e["id"].get<std::string>() + " " +
                  e["name"].get<std::string>() + " " + e["version"].get<std::string>() +
                  (e["suspicious"].get<bool>() ? " !" : ""));
  return out;
}

// Used for a Chrome extension named Plain without permissions, which is expected flagged, and for
// a Firefox add-on named Quiet, which is not. The id by itself therefore counts in the Chromium
// scan and not in the Firefox one.
const std::string SUSPICIOUS_ID = "aapbdbdomjkkjkaonfhkkikfgjllcleb";

}  // namespace

// One large tree holds the ordinary records next to the ones that must be skipped, so a wrongly
// read folder shows up as an extra line in the summary. A new case here also shifts the totals
// checked further down.
TEST(BrowserExtensions, WindowsProfilesManifestsAndFlags) {
  TempDir t;
  const fs::path local = t.path / "Local", roaming = t.path / "Roaming";
  const fs::path chrome = local / "Google" / "Chrome" / "User Data";
  const fs::path edge = local / "Microsoft" / "Edge" / "User Data";
  // Twelve permissions are two more than the result keeps, so the cut after perm9 becomes visible.
  json twelve = json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back("perm" + std::to_string(i));

  extension(chrome / "Default", "aaaa", "1.0_0", {{"name", "Zeta Notes"}, {"version", "1.0"}});
  // Version folders are compared as text: 9.0_0 sorts after 10.0_0.
  extension(chrome / "Default", "bbbb", "10.0_0", {{"name", "Newer"}, {"version", "10.0"}});
  // This is the folder that must win for bbbb, since '9' is greater than '1' as a character. The
  // record is also expected flagged, with nothing but its name to cause it.
  extension(chrome / "Default", "bbbb", "9.0_0", {{"name", "Ideal Tabs"}, {"version", "9.0"}});
  // With the host permissions appended, <all_urls> is the fifteenth entry, beyond the ten that are
  // reported. The record is still expected flagged, so the flag has to be decided before the list
  // is cut.
  extension(chrome / "Default", "cccc", "1_0",
            {{"name", "Many"}, {"version", "2"}, {"permissions", twelve},
             {"host_permissions", {"a://x", "b://y", "<all_urls>"}}});
  // An unresolved locale placeholder is no usable name, so the id takes its place, and the absent
  // version becomes an empty string.
  extension(chrome / "Default", "dddd", "1", {{"name", "__MSG_appName__"}});
  extension(chrome / "Default", SUSPICIOUS_ID, "1", {{"name", "Plain"}, {"version", "1"}});
  // A permission may be an object instead of a string. It is expected as its JSON text, and the
  // host permissions follow the plain ones in the same list.
  extension(chrome / "Default", "eeee", "1",
            {{"name", "Hosts"}, {"version", "1"}, {"host_permissions", {"https://*/*"}},
             {"permissions", {"tabs", {{"fileSystem", {"write"}}}}}});
  // From here on come entries that must yield no record: unparsable JSON, a name that is a number,
  // and below them a manifest over the size cap, an id without version folders, a version without
  // a manifest and a plain file among the id folders.
  write(chrome / "Default" / "Extensions" / "broken" / "1" / "manifest.json", "{not json");
  extension(chrome / "Default", "wrongtype", "1", {{"name", 5}});
  // The text is valid JSON with a usable name, so its size is what keeps it out: the filler alone
  // equals the cap and the rest pushes it over.
  write(chrome / "Default" / "Extensions" / "big" / "1" / "manifest.json",
        R"({"name": "Big", "x": ")" + std::string(MAX_EXTENSION_FILE_BYTES, 'x') + "\"}");
  fs::create_directories(chrome / "Default" / "Extensions" / "noversions");
  fs::create_directories(chrome / "Default" / "Extensions" / "nomanifest" / "1");
  write(chrome / "Default" / "Extensions" / "stray-file", "");
  // The same extension in a numbered profile is reported once (from Default); other
  // profile folders are not read.
  extension(chrome / "Profile 2", "aaaa", "1.0_0", {{"name", "Zeta Notes (copy)"}});
  // An id that Default does not have is still picked up from the numbered profile, so skipping
  // duplicates must work per id and not per profile.
  extension(chrome / "Profile 2", "ffff", "3", {{"name", "PDF Viewer"}, {"version", "3"}});
  extension(chrome / "Guest Profile", "gggg", "1", {{"name", "Hidden"}});
  // In another browser the same identifier is reported again.
  extension(edge / "Default", "aaaa", "1.0_0", {{"name", "Zeta Notes"}, {"version", "1.1"}});

  write(roaming / "Mozilla" / "Firefox" / "Profiles" / "abc.default" / "extensions.json",
        json_text({{"addons",
                    {{{"id", "ff-origin@x"}, {"type", "extension"}, {"version", "1"},
                      {"defaultLocale", {{"name", "Origins"}}},
                      {"userPermissions", {{"permissions", {"tabs"}}, {"origins", {"https://*/*"}}}}},
                     {{"id", SUSPICIOUS_ID}, {"type", "extension"}, {"version", "2"},
                      {"defaultLocale", {{"name", "Quiet"}}}},
                     {{"id", "theme@x"}, {"type", "theme"}, {"defaultLocale", {{"name", "VPN Theme"}}}},
                     {{"id", "all@x"}, {"type", "extension"}, {"userPermissions", nullptr},
                      {"defaultLocale", {{"name", "Everything"}}}},
                     {{"id", "all2@x"}, {"type", "extension"},
                      {"userPermissions", {{"origins", {"<all_urls>"}}}}},
                     {{"id", "late@x"}, {"type", "extension"}, {"version", 3}},
                     {{"id", "after@x"}, {"type", "extension"}}}}}));
  // A second profile with unparsable JSON must neither hide the add-ons of the first nor add an
  // error.
  write(roaming / "Mozilla" / "Firefox" / "Profiles" / "broken.default" / "extensions.json", "[");

  auto h = fake_host("Windows", {{"LOCALAPPDATA", local.string()}, {"APPDATA", roaming.string()}});
  const json r = run(h);
  // The order is flagged records first, then browser, then name compared by bytes, so capitals
  // come before small letters: in Chrome "Zeta Notes" precedes "dddd".
  EXPECT_EQ(summary(r), (std::vector<std::string>{
                            "Chrome eeee Hosts 1 !",
                            "Chrome bbbb Ideal Tabs 9.0 !",
                            "Chrome cccc Many 2 !",
                            "Chrome ffff PDF Viewer 3 !",
                            "Chrome " + SUSPICIOUS_ID + " Plain 1 !",
                            "Firefox all2@x all2@x  !",
                            "Chrome aaaa Zeta Notes 1.0",
                            "Chrome dddd dddd ",
                            "Edge aaaa Zeta Notes 1.1",
                            "Firefox all@x Everything ",
                            "Firefox ff-origin@x Origins 1",
                            "Firefox " + SUSPICIOUS_ID + " Quiet 2",
                            "Firefox after@x after@x ",
                            "Firefox late@x late@x ",  // a version that is no string: ""
                        }))
      << json_text(r);
  // Seven records from Chrome, one from Edge and six from Firefox make 14; five of the Chrome ones
  // and one Firefox add-on are flagged.
  EXPECT_EQ(r["total_extensions"], 14);
  EXPECT_EQ(r["suspicious_count"], 6);
  // The broken, oversized and mistyped files above are passed over silently, so null is expected
  // here instead of a list.
  EXPECT_EQ(r["errors"], nullptr);
  // Collected into a set because the order of the browsers is not part of this check.
  std::set<std::string> browsers(r["browsers_scanned"].begin(), r["browsers_scanned"].end());
  EXPECT_EQ(browsers, (std::set<std::string>{"Chrome", "Edge", "Firefox"}));
  for (const auto& e : r["extensions"]) {
    if (e["id"] == "cccc")
      EXPECT_EQ(e["permissions"], json(std::vector<std::string>(twelve.begin(), twelve.begin() + 10)));
    if (e["id"] == "eeee")
      EXPECT_EQ(json_text(e["permissions"]), R"(["tabs", "{\"fileSystem\": [\"write\"]}", "https://*/*"])");
    if (e["id"] == "ff-origin@x") EXPECT_EQ(json_text(e["permissions"]), R"(["tabs", "https://*/*"])");
  }
  // The keys are compared in stored order, as the result is handed on as text and a reordered
  // field would change it.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_extensions", "suspicious_count",
                                            "browsers_scanned", "extensions", "errors"}));
  keys.clear();
  for (auto& [k, v] : r["extensions"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"browser", "id", "name", "version", "permissions",
                                            "suspicious"}));

  // A number is accepted where a boolean is meant. The totals are taken after filtering, so
  // total_extensions drops from 14 to 6, and Edge vanishes from the browsers because it has no
  // flagged record.
  const json only = run(h, {{"suspicious_only", 1}});
  EXPECT_EQ(only["total_extensions"], 6);
  EXPECT_EQ(only["suspicious_count"], 6);
  EXPECT_EQ(only["browsers_scanned"].size(), 2u);  // Chrome and Firefox
}

TEST(BrowserExtensions, MacosRootsAndEmptyMachines) {
  TempDir home;
  auto h = fake_host("Darwin", {}, home.path);
  // When no record is found, browsers_scanned lists the candidates for the platform instead of the
  // browsers with results. Folders that do not exist are no error.
  const std::string empty_mac =
      R"({"total_extensions": 0, "suspicious_count": 0, "browsers_scanned": ["Chrome", "Edge", "Brave", "Arc", "Firefox"], "extensions": [], "errors": null})";
  EXPECT_EQ(json_text(run(h)), empty_mac);

  const fs::path support = home.path / "Library" / "Application Support";
  // The roots differ by browser: Arc keeps its profiles below a "User Data" folder, Edge directly
  // below its own. Edge has a numbered profile without a Default beside it.
  extension(support / "Arc" / "User Data" / "Default", "arc1", "1", {{"name", "Tab Saver"}, {"version", "1"}});
  extension(support / "Microsoft Edge" / "Profile 1", "edge1", "1", {{"name", "Reader"}});
  // The name is the one thing that can flag this add-on, and it starts with a two-byte character
  // directly before "PDF".
  write(support / "Firefox" / "Profiles" / "x.default" / "extensions.json",
        json_text({{"addons", {{{"id", "f@x"}, {"type", "extension"},
                                {"defaultLocale", {{"name", "ÉPDF Tool"}}}}}}}));
  const json r = run(h);
  EXPECT_EQ(summary(r), (std::vector<std::string>{"Firefox f@x ÉPDF Tool  !", "Arc arc1 Tab Saver 1",
                                                  "Edge edge1 Reader "}));
  // Nothing suspicious left: the full candidate list.
  fs::remove_all(support / "Firefox");
  // Arc and Edge still have records, but neither is flagged, so the filter empties the list and
  // the answer equals that of an empty machine.
  EXPECT_EQ(json_text(run(h, {{"suspicious_only", true}})), empty_mac);

  auto other_host = fake_host("FreeBSD");
  EXPECT_EQ(json_text(run(other_host)), R"({"error": "This tool does not support FreeBSD"})");
}

// Covers what a scan does when its base folder is unknown or cannot be read.
TEST(BrowserExtensions, UnsetVariablesAndScanFailures) {
  TempDir t;
  // A tree relative to the working folder is never read when LOCALAPPDATA is unset.
  extension(t.path / "Google" / "Chrome" / "User Data" / "Default", "rel", "1", {{"name", "Relative"}});
  // The working folder belongs to the whole process, so it is saved and put back right after the
  // run. Without the switch the planted tree would be out of reach and the check would prove
  // nothing.
  const fs::path before = fs::current_path();
  fs::current_path(t.path);
  auto h = fake_host("Windows");
  const json r = run(h);
  fs::current_path(before);
  EXPECT_EQ(json_text(r),
            R"({"total_extensions": 0, "suspicious_count": 0, "browsers_scanned": ["Chrome", "Edge", "Brave", "Firefox"], "extensions": [], "errors": null})");

  // A folder that cannot be listed ends that routine only.
  const fs::path local = t.path / "L", roaming = t.path / "R";
  extension(local / "Google" / "Chrome" / "User Data" / "Default", "ok", "1", {{"name", "Kept?"}});
  // A plain file where a folder is expected makes the listing fail. Chrome's valid record is then
  // missing from the result too: the Chromium routine loses what it had gathered, while Firefox is
  // unaffected.
  write(local / "Microsoft" / "Edge" / "User Data" / "Default" / "Extensions", "a file");
  // The literal is split because escapes are not processed inside a raw string. The lone 0xff must
  // go and the two bytes of é must stay; the top-level name loses to the one in defaultLocale.
  write(roaming / "Mozilla" / "Firefox" / "Profiles" / "p" / "extensions.json",
        R"({"addons": [{"id": "a@x", "type": "extension", "name": "ignored", "defaultLocale": {"name": "Caf)"
        "\xff\xc3\xa9\"}}]}");
  auto h2 = fake_host("Windows", {{"LOCALAPPDATA", local.string()}, {"APPDATA", roaming.string()}});
  const json r2 = run(h2);
  EXPECT_EQ(summary(r2), (std::vector<std::string>{"Firefox a@x Café "}));  // bad byte dropped
  // ASSERT ends the test here on a wrong count, before errors[0] is read.
  ASSERT_EQ(r2["errors"].size(), 1u);
  EXPECT_TRUE(r2["errors"][0].get<std::string>().starts_with("Chromium scan error: ")) << r2;
}

// The file is about 200 KB, well under the size cap, so the nesting limit has to come from the
// handling of the permission itself.
TEST(BrowserExtensions, DeeplyNestedPermissionsDoNotRecurseWithoutEnd) {
  TempDir t;
  const fs::path local = t.path / "L";
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  write(local / "Google" / "Chrome" / "User Data" / "Default" / "Extensions" / "deep" / "1" /
            "manifest.json",
        R"({"name": "Deep", "permissions": ["storage", )" + nested + R"(, [["x"]]]})");
  auto h = fake_host("Windows", {{"LOCALAPPDATA", local.string()}});
  const json r = run(h);
  ASSERT_EQ(r["total_extensions"], 1) << json_text(r).substr(0, 300);
  const json& perms = r["extensions"][0]["permissions"];
  ASSERT_EQ(perms.size(), 3u);
  EXPECT_EQ(perms[0], "storage");
  EXPECT_TRUE(perms[1].is_string());
  // Written out in full, the value would take 200000 characters; a short string shows that the
  // writer stopped early.
  EXPECT_LT(perms[1].get<std::string>().size(), 100u);
  // Ordinary nesting after the deep entry is still written in full, so the limit neither ends the
  // list nor touches shallow values.
  EXPECT_EQ(perms[2], R"([["x"]])");
}

TEST(BrowserExtensions, DroppingUndecodableBytes) {
  EXPECT_EQ(utf8_drop_invalid("plain"), "plain");
  // The literals are split because b, c and d are hex digits and would be read as part of the
  // escape before them. Dropped are a stray byte, a lead byte without its continuation and a
  // three-byte sequence cut after two; the complete four-byte character stays.
  EXPECT_EQ(utf8_drop_invalid("a\xff" "b\xc3" "c\xe2\x82" "d\xf0\x9f\x98\x80"),
            "abcd\xf0\x9f\x98\x80");
  // The first three bytes encode U+D800, which UTF-8 does not allow, so they go as a whole. A
  // genuine U+FFFD in the input is valid and is kept.
  EXPECT_EQ(utf8_drop_invalid("\xed\xa0\x80x\xef\xbf\xbd"), "x\xef\xbf\xbd");  // surrogate
}

}  // namespace vx_unit_check_browser_extensions
