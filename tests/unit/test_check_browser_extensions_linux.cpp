// check_browser_extensions on Linux: homes from a password file below a test-made root, the
// browsers' folders in them (snap and flatpak ones too), and what a user can plant there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_tree.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_browser_extensions/check_browser_extensions.hpp"

namespace vx_unit_check_browser_extensions_linux {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

// Each entry stands for a case: a service account, two accounts sharing one home, a line with
// empty fields, a commented line, a home that does not exist, a relative home and a line cut
// short. The tests below rely on the uids 1000 and 1001 and on the order of the lines.
const std::string PASSWD =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "ana:x:1000:1000:Ana,,,:/home/ana:/bin/bash\n"
    "bo:x:1001:1001::/home/bo:/bin/bash\n"
    "dup:x:1002:1002::/home/ana:/bin/sh\n"
    "+nis::::::\n"
    "# a comment:x:1003:1003::/home/comment:/bin/sh\n"
    "gone:x:1004:1004::/home/gone:/bin/bash\n"
    "rel:x:1005:1005::relative/home:/bin/sh\n"
    "short:x:1006\n";

json run(Host& h, json params = json::object()) {
  return vx_test::run_tool(CHECK_BROWSER_EXTENSIONS_TOOL, h, std::move(params));
}

// Takes the path of the Extensions folder itself, because the browsers differ in what lies above
// it: Opera has no profile folder. The version folder is fixed at "1", as version choice plays no
// part here.
void extension(const vx_test::TempTree& t, const std::string& extensions, const std::string& id,
               const json& manifest) {
  t.file(extensions + "/" + id + "/1/manifest.json", json_text(manifest));
}

void addons(const vx_test::TempTree& t, const std::string& profile, const json& list) {
  t.file(profile + "/extensions.json", json_text({{"addons", list}}));
}

// Without userPermissions, so a flag on such an add-on can only come from its name or id.
json addon(const std::string& id, const std::string& name) {
  return {{"id", id}, {"type", "extension"}, {"version", "1"}, {"defaultLocale", {{"name", name}}}};
}

// The version is left out of the line, since these tests compare which homes and browsers were
// read.
std::vector<std::string> summary(const json& r) {
  std::vector<std::string> out;
  for (const auto& e : r["extensions"])
    out.push_back(e["browser"].get<std::string>() + " " + e["id"].get<std::string>() + " " +
                  e["name"].get<std::string>() + (e["suspicious"].get<bool>() ? " !" : ""));
  return out;
}

// fs_root moves the absolute paths the tool opens below the temporary tree, while the home stays
// written as "/home/ana". The effective uid decides between the homes of the password file and a
// single one.
Host linux_host(const vx_test::TempTree& t, unsigned euid) {
  Host h = fake_host("Linux", {}, "/home/ana", euid);
  h.fs_root = t.root().string();
  return h;
}

}  // namespace

// The function works on the text alone: /home/gone is returned although no such folder is made,
// and a shell of nologin does not exclude an account.
TEST(BrowserExtensionsLinux, HomesOfThePasswordFile) {
  using V = std::vector<std::string>;
  // Homes come in file order, and the second /home/ana is dropped. The relative home, the
  // commented line and the incomplete lines give nothing.
  EXPECT_EQ(passwd_homes(PASSWD, std::nullopt), (V{"/root", "/usr/sbin", "/home/ana", "/home/bo", "/home/gone"}));
  // With a uid the list narrows to that account's entry; an unknown uid gives an empty list and no
  // error.
  EXPECT_EQ(passwd_homes(PASSWD, 1001u), (V{"/home/bo"}));
  EXPECT_EQ(passwd_homes(PASSWD, 1000u), (V{"/home/ana"}));  // dup's entry is another uid
  EXPECT_EQ(passwd_homes(PASSWD, 4242u), V{});
  EXPECT_EQ(passwd_homes("", std::nullopt), V{});
}

// The same tree is read twice, first as root and then as ana, so the difference between the two
// results is down to the uid.
TEST(BrowserExtensionsLinux, EveryHomeAsRootTheOwnHomeOtherwise) {
  vx_test::TempTree t;
  t.file("etc/passwd", PASSWD);
  const std::string ana = "home/ana/", bo = "home/bo/", root = "root/";
  extension(t, ana + ".config/google-chrome/Default/Extensions", "aaaa", {{"name", "Zeta Notes"}});
  extension(t, ana + ".config/google-chrome/Profile 1/Extensions", "bbbb", {{"name", "Coupon Finder"}});
  // Snap keeps the profile under the snap folder and flatpak under .var/app, yet both are reported
  // under the plain browser name, Chromium.
  extension(t, ana + "snap/chromium/common/chromium/Default/Extensions", "cccc",
            {{"name", "Hosts"}, {"host_permissions", {"https://*/*"}}});
  // Opera's Extensions folder sits directly in its configuration folder, without Default in
  // between.
  extension(t, ana + ".config/opera/Extensions", "dddd", {{"name", "Opera Reader"}});
  extension(t, bo + ".config/BraveSoftware/Brave-Browser/Default/Extensions", "eeee", {{"name", "Brave Tab"}});
  extension(t, bo + ".config/vivaldi/Default/Extensions", "ffff", {{"name", "Notes"}});
  // The id aaaa is also in ana's Chrome. Another browser makes it a separate record, whereas bo's
  // Chrome copy further down must merge with ana's.
  extension(t, bo + ".config/microsoft-edge/Default/Extensions", "aaaa", {{"name", "Zeta Notes"}});
  extension(t, bo + ".var/app/org.chromium.Chromium/config/chromium/Default/Extensions", "gggg",
            {{"name", "Flat"}});
  // The same extension of the same browser in two homes is one record.
  extension(t, bo + ".config/google-chrome/Default/Extensions", "aaaa", {{"name", "Zeta Notes"}});
  addons(t, ana + ".mozilla/firefox/x.default-release", json::array({addon("f1@x", "Tabs Plus")}));
  addons(t, bo + "snap/firefox/common/.mozilla/firefox/y.default", json::array({addon("f2@x", "Free VPN")}));
  addons(t, root + ".var/app/org.mozilla.firefox/.mozilla/firefox/z", json::array({addon("f3@x", "Root Tool")}));

  // What a user can plant in a home: links (to another home's profile, to a manifest), a
  // FIFO where a manifest belongs, a file over the cap.
  extension(t, "elsewhere/Default/Extensions", "zzzz", {{"name", "Through A Link"}});
  fs::create_directories(t.path(bo + ".config"));
  // The whole browser folder is a link here. Were it followed, zzzz would appear as a record; an
  // error line naming the link is expected instead.
  fs::create_symlink(t.path("elsewhere"), t.path(bo + ".config/chromium"));
  t.dir(ana + ".config/chromium/Default/Extensions/linked/1");
  // Here the folders are real and just the manifest is a link. This one is skipped without an
  // error line.
  fs::create_symlink(t.path("elsewhere/Default/Extensions/zzzz/1/manifest.json"),
                     t.path(ana + ".config/chromium/Default/Extensions/linked/1/manifest.json"));
  t.dir(ana + ".config/chromium/Default/Extensions/fifo/1");
  // Opening a FIFO for reading waits until a writer comes, and none does here, so the file type
  // has to be checked without a blocking open.
  ASSERT_EQ(::mkfifo(t.path(ana + ".config/chromium/Default/Extensions/fifo/1/manifest.json").c_str(), 0644), 0);
  t.dir(bo + ".mozilla/firefox/big");
  {
    const std::string big = t.file(bo + ".mozilla/firefox/big/extensions.json", "{}");
    // One byte above the cap, 16777217 in all, is the smallest size that must be refused. The
    // content "{}" would otherwise parse and merely give no add-ons, so the error line is what
    // proves the refusal.
    fs::resize_file(big, MAX_EXTENSION_FILE_BYTES + 1);  // sparse: nothing is written
  }

  ::alarm(60);  // a blocking open of the FIFO would end the run here instead of hanging it
  Host as_root = linux_host(t, 0);
  const json r = run(as_root);
  ::alarm(0);
  // Twelve valid records were planted and eleven are expected, because aaaa in Chrome exists in
  // both homes. Flagged ones lead, then browser and name decide the order.
  EXPECT_EQ(summary(r), (std::vector<std::string>{
                            "Chrome bbbb Coupon Finder !",
                            "Chromium cccc Hosts !",
                            "Firefox f2@x Free VPN !",
                            "Brave eeee Brave Tab",
                            "Chrome aaaa Zeta Notes",
                            "Chromium gggg Flat",
                            "Edge aaaa Zeta Notes",
                            "Firefox f3@x Root Tool",
                            "Firefox f1@x Tabs Plus",
                            "Opera dddd Opera Reader",
                            "Vivaldi ffff Notes",
                        }))
      << json_text(r);
  // The error lines carry the path as opened, temporary root included, so the root has to be put
  // in front of the expected text.
  const std::string home = t.root().string();
  // The whole array is compared, which also proves that missing homes, the linked manifest and the
  // FIFO add no line.
  EXPECT_EQ(r["errors"], json::array({
                             "Chromium scan error: " + home + "/home/bo/.config/chromium: a link, not followed",
                             "Firefox scan error: " + home + "/home/bo/.mozilla/firefox/big/extensions.json: larger than 16777216 bytes, not read",
                         }));
  EXPECT_EQ(r["total_extensions"], 11);
  EXPECT_EQ(r["suspicious_count"], 3);

  // Not root: the agent account's own home only.
  Host as_ana = linux_host(t, 1000);
  // Root's and bo's records are gone, and ana's five remain although the password file names the
  // other homes too.
  EXPECT_EQ(summary(run(as_ana)), (std::vector<std::string>{
                                      "Chrome bbbb Coupon Finder !",
                                      "Chromium cccc Hosts !",
                                      "Chrome aaaa Zeta Notes",
                                      "Firefox f1@x Tabs Plus",
                                      "Opera dddd Opera Reader",
                                  }));
}

// Odd fields are treated in three ways: a wrong type in a plain field is replaced, an unusable
// entry is skipped, and the loop goes on with the next entry in both cases.
TEST(BrowserExtensionsLinux, FirefoxAddonWithOddFieldsKeepsTheAddonsAfterIt) {
  vx_test::TempTree t;
  t.file("etc/passwd", PASSWD);
  // A numeric id or version becomes an empty string, and a name that is a list falls back to the
  // id. The entry that is no object and the one whose userPermissions is a string give no record.
  t.file("home/ana/.mozilla/firefox/p/extensions.json",
         R"({"addons": [
              {"id": 42, "type": "extension", "version": "1", "defaultLocale": {"name": "Numbered"}},
              {"id": "v@x", "type": "extension", "version": 3},
              {"id": "n@x", "type": "extension", "version": "2", "defaultLocale": {"name": ["PDF"]}},
              "not an add-on",
              {"id": "shape@x", "type": "extension", "userPermissions": "all"},
              {"id": "after@x", "type": "extension", "version": "5", "defaultLocale": {"name": "After"}}]})");
  Host h = linux_host(t, 1000);
  const json r = run(h);
  // Sorted by name in byte order, so "After" and "Numbered" come before "n@x" and "v@x". The full
  // text is compared to pin the empty strings and the order of the keys.
  EXPECT_EQ(json_text(r["extensions"]),
            R"([{"browser": "Firefox", "id": "after@x", "name": "After", "version": "5", "permissions": [], "suspicious": false}, )"
            R"({"browser": "Firefox", "id": "", "name": "Numbered", "version": "1", "permissions": [], "suspicious": false}, )"
            R"({"browser": "Firefox", "id": "n@x", "name": "n@x", "version": "2", "permissions": [], "suspicious": false}, )"
            R"({"browser": "Firefox", "id": "v@x", "name": "v@x", "version": "", "permissions": [], "suspicious": false}])");
}

// First as root with a password file whose homes do not exist in the tree, then as an ordinary
// account without that file.
TEST(BrowserExtensionsLinux, NothingInstalled) {
  vx_test::TempTree t;
  t.file("etc/passwd", PASSWD);
  Host h = linux_host(t, 0);
  // The candidate list for Linux: six Chromium-based browsers and Firefox. Missing homes leave
  // errors at null.
  const std::string empty =
      R"({"total_extensions": 0, "suspicious_count": 0, "browsers_scanned": ["Chrome", "Chromium", "Edge", "Brave", "Vivaldi", "Opera", "Firefox"], "extensions": [], "errors": null})";
  EXPECT_EQ(json_text(run(h)), empty);
  // No password file and not root: the account's home from the Host.
  fs::remove(t.path("etc/passwd"));
  extension(t, "home/ana/.config/vivaldi/Default/Extensions", "vvvv", {{"name", "Own"}});
  Host own = linux_host(t, 1000);
  // With the password file gone, /home/ana can only come from the Host, so this record proves the
  // fallback.
  EXPECT_EQ(summary(run(own)), std::vector<std::string>{"Vivaldi vvvv Own"});
}

}  // namespace vx_unit_check_browser_extensions_linux
