/*
 * Finds installed browser extensions in the profile folders of Chromium-type browsers and Firefox,
 * and flags those with a listed ID, a telling name or very broad site access. On Windows and
 * macOS, execute takes the folders from profile_roots, then runs the Chromium scan and the Firefox
 * scan one after the other through run_blocking. Linux has its own scans, and both paths end in
 * browser_extensions_result, which removes duplicates, filters, sorts and counts. A malformed
 * extension is dropped quietly through ItemSkip, while a folder that cannot be read ends up as
 * text in the result's errors.
 */
#include "velarix_agent/tools/check_browser_extensions/check_browser_extensions.hpp"

#include <algorithm>
#include <map>

#include "velarix_agent/async.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

namespace fs = std::filesystem;

// Windows and macOS share execute, since only their folders differ and profile_roots chooses
// those. Linux goes to on_linux.
const ToolDeclaration CHECK_BROWSER_EXTENSIONS_TOOL{
    "check_browser_extensions",
    "List installed browser extensions for Chrome, Edge, and Firefox on the Windows machine. "
    "Shows extension name, ID, version, and flags potentially suspicious ones. Useful for "
    "detecting adware, spyware, or unauthorized extensions.",
    R"({"type": "object",
        "properties": {
          "suspicious_only": {"type": "boolean", "default": false,
            "description": "If true, return only potentially suspicious extensions. Default false."}}})",
    make_tool<CheckBrowserExtensionsTool>,
    {.windows = tool_entry<&CheckBrowserExtensionsTool::execute>,
     .darwin = tool_entry<&CheckBrowserExtensionsTool::execute>,
     .linux = tool_entry<&CheckBrowserExtensionsTool::on_linux>},
};

// Must be in lower case, because name_matches_pattern lowers the name before searching. A pattern
// matches anywhere in the name, so "deal" also matches "Ideal Tabs".
const char* const SUSPICIOUS_PATTERNS[9] = {"adblock", "coupon",     "deal", "cashback", "honey",
                                            "pdf",     "downloader", "vpn",  "proxy"};
// Compared exactly with the extension's folder name, and used for Chromium records only.
const std::set<std::string> SUSPICIOUS_IDS = {"aapbdbdomjkkjkaonfhkkikfgjllcleb",
                                              "bfbmjmiodbnnpllbbbfblcplfjjepjdn"};

namespace {

const char* const BROAD_HOSTS[] = {"<all_urls>", "http://*/*", "https://*/*"};
// Limits what is shown, not what is checked: the suspicion tests look at the full list.
constexpr std::size_t LISTED_PERMISSIONS = 10;
// Deeper permission values are not rendered (a user-writable file may nest without end).
constexpr std::size_t MAX_PERMISSION_DEPTH = 32;

// A skipped extension or the end of one Firefox profile.
struct ItemSkip {};

bool name_matches_pattern(const std::string& name) {
  const std::string lower = text::to_lower(name);
  for (const char* p : SUSPICIOUS_PATTERNS)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

// Counts levels with a stack of its own instead of recursion, so deep input cannot exhaust the
// call stack. A plain value has depth 1, and [[1]] has depth 3.
std::size_t nesting_depth(const json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    // Stops at the first value past the limit, so a result above 32 means only "too deep", not the
    // true depth.
    if (d > MAX_PERMISSION_DEPTH) return d;
    if (v->is_structured())
      for (const json& child : *v) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

// A permission as text: strings unchanged, other values as compact JSON text.
std::string permission_text(const json& p) {
  if (p.is_string()) return p.get<std::string>();
  // Checked before json_text is called, so that never gets a value nested more than 32 levels
  // deep.
  if (nesting_depth(p) > MAX_PERMISSION_DEPTH) return "(nested value)";
  return json_text(p);
}

// A permission taken unchanged, unless it nests too deeply to be written.
json permission_value(const json& p) {
  // Plain values skip the depth walk. Unlike permission_text, this keeps numbers and objects as
  // JSON, so Firefox permissions need not be strings.
  if (!p.is_structured() || nesting_depth(p) <= MAX_PERMISSION_DEPTH) return p;
  return "(nested value)";
}

// Invalid UTF-8 is removed first, so a stray byte does not cost the whole file. Text that still
// fails to parse becomes ItemSkip, the one signal the callers handle.
json parse_extension_json(std::string_view bytes) {
  try {
    return json::parse(utf8_drop_invalid(bytes));
  } catch (const json::exception&) {
    throw ItemSkip{};
  }
}

json read_json_file(const fs::path& path) {
  // The size cap keeps a huge file from being read into memory; a file over it is skipped like an
  // unreadable one.
  const file::ReadResult r = file::read_capped(path, MAX_EXTENSION_FILE_BYTES);
  if (!r.ok()) throw ItemSkip{};
  return parse_extension_json(r.data);
}

// A missing key counts as an empty list, but a value of another type skips the whole item. The
// result is a reference into obj, so obj must outlive it; the empty array is static for the same
// reason.
const json& array_member(const json& obj, const char* key) {
  static const json empty = json::array();
  auto it = obj.find(key);
  if (it == obj.end()) return empty;
  if (!it->is_array()) throw ItemSkip{};
  return *it;
}

// The strict reader, used for Chromium manifests: a missing key gives the fallback, a value that
// is not a string skips the extension.
std::string string_member(const json& obj, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_string()) throw ItemSkip{};
  return it->get<std::string>();
}

// The member when it is a string, else the fallback: one add-on's odd field costs that
// field only.
std::string string_or(const json& obj, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Builds the record from a parsed manifest. The ID comes from the caller, because the code takes
// it from the folder name and not from the manifest.
json chromium_record_of(const std::string& browser, const std::string& id, const json& m) {
  if (!m.is_object()) throw ItemSkip{};
  std::string name = string_member(m, "name", id);
  // The pattern check below then runs on the ID, as it stands in for the name.
  if (name.starts_with("__MSG_")) name = id;  // a locale placeholder; locales are not read
  const std::string version = string_member(m, "version", "");
  std::vector<std::string> perms;
  // Newer manifests keep site patterns in "host_permissions", older ones mix them into
  // "permissions". Both are joined so the broad access test sees either form.
  for (const char* key : {"permissions", "host_permissions"})
    for (const json& p : array_member(m, key)) perms.push_back(permission_text(p));
  bool suspicious = SUSPICIOUS_IDS.count(id) > 0 || name_matches_pattern(name);
  for (const std::string& p : perms)
    for (const char* broad : BROAD_HOSTS)
      if (p == broad) suspicious = true;
  json listed = json::array();
  // The cut comes after the tests above: with 14 permissions and "<all_urls>" as the twelfth, ten
  // are listed and the extension is still flagged.
  for (std::size_t i = 0; i < perms.size() && i < LISTED_PERMISSIONS; ++i)
    listed.push_back(perms[i]);
  json r = json::object();
  r["browser"] = browser;
  r["id"] = id;
  r["name"] = name;
  r["version"] = version;
  r["permissions"] = std::move(listed);
  r["suspicious"] = suspicious;
  return r;
}

json chromium_record(const std::string& browser, const std::string& id, const fs::path& manifest) {
  return chromium_record_of(browser, id, read_json_file(manifest));
}

// One add-on of extensions.json; nullopt when it is not reported (not an extension, or
// shaped so that it cannot be read).
std::optional<json> firefox_record(const json& addon) {
  if (!addon.is_object()) return std::nullopt;
  auto type = addon.find("type");
  // Themes, dictionaries and other add-on types are stored in the same array and are left out
  // here.
  if (type == addon.end() || *type != "extension") return std::nullopt;
  try {
    const std::string id = string_or(addon, "id", "");
    // The ID is the name until "defaultLocale" gives a better one. A null locale counts as
    // missing, while one of another type drops the add-on.
    std::string name = id;
    auto locale = addon.find("defaultLocale");
    if (locale != addon.end() && !locale->is_null()) {
      if (!locale->is_object()) throw ItemSkip{};
      name = string_or(*locale, "name", id);
    }
    const std::string version = string_or(addon, "version", "");
    std::vector<json> perms;
    auto user = addon.find("userPermissions");
    // Firefox writes null here for add-ons that ask for nothing.
    if (user != addon.end() && !user->is_null()) {
      if (!user->is_object()) throw ItemSkip{};
      // Firefox keeps site patterns under "origins", apart from the API permissions, so both lists
      // are joined.
      for (const char* key : {"permissions", "origins"})
        for (const json& p : array_member(*user, key)) perms.push_back(permission_value(p));
    }
    bool suspicious = name_matches_pattern(name);
    // The type test must come first, since get_ref throws on a value that is not a string, and
    // permission_value lets such values through.
    for (const json& p : perms)
      if (p.is_string() && p.get_ref<const std::string&>() == "<all_urls>") suspicious = true;
    json listed = json::array();
    for (std::size_t i = 0; i < perms.size() && i < LISTED_PERMISSIONS; ++i)
      listed.push_back(perms[i]);
    json r = json::object();
    r["browser"] = "Firefox";
    r["id"] = id;
    r["name"] = name;
    r["version"] = version;
    r["permissions"] = std::move(listed);
    r["suspicious"] = suspicious;
    return r;
  } catch (const ItemSkip&) {
    return std::nullopt;  // this add-on only; the ones after it are still read
  }
}

// The folders are UTF-8 text (LOCALAPPDATA, APPDATA, the names listed): they are looked up
// and listed through the platform layer, which hands Windows their wide names. A failure
// keeps the text the C++ library's own calls give it, as the scans have always reported.
[[noreturn]] void browser_scan_failed(const char* what, const std::string& path,
                                      std::error_code ec) {
  // Throws instead of returning so that a folder failure leaves the scan at once; the guarded
  // wrapper in execute turns it into an error text.
  throw fs::filesystem_error(what, walk::display_path(path), ec);
}

// A missing path is a plain false. Only a failed test, such as a denied folder, throws.
bool browser_path_exists(const std::string& path) {
  std::error_code ec;
  const bool found = file::exists(path, ec);
  if (ec) browser_scan_failed("status", path, ec);
  return found;
}

std::vector<walk::Entry> browser_folder_entries(const std::string& dir) {
  std::error_code ec;
  std::vector<walk::Entry> out = walk::list_folder(dir, ec);
  if (ec) browser_scan_failed("directory iterator cannot open directory", dir, ec);
  return out;
}

// A folder, or a link to one.
bool is_browser_folder(const std::string& dir, const walk::Entry& e) {
  // The listing already gives the kind, so only links cost another lookup. A link that is broken
  // or cannot be followed counts as no folder and raises no error.
  if (e.kind != walk::Kind::symlink) return e.kind == walk::Kind::directory;
  std::error_code ec;
  const auto st = file::status(walk::join(dir, e.name), true, ec);
  return st && st->type == file::FileStatus::Type::directory;
}

}  // namespace

// The same record for callers that already hold the manifest's bytes. ItemSkip is private to this
// file, so it is turned into nullopt before it can leave.
std::optional<json> chromium_manifest_record(const std::string& browser, const std::string& id,
                                             std::string_view manifest_bytes) {
  try {
    return chromium_record_of(browser, id, parse_extension_json(manifest_bytes));
  } catch (const ItemSkip&) {
    return std::nullopt;
  }
}

std::vector<json> firefox_addon_records(std::string_view file_bytes) {
  std::vector<json> records;
  try {
    const json data = parse_extension_json(file_bytes);
    if (!data.is_object()) return records;
    // If "addons" is not an array, array_member throws before any record is added. A single bad
    // add-on gives nullopt and the loop goes on.
    for (const json& addon : array_member(data, "addons"))
      if (auto r = firefox_record(addon)) records.push_back(std::move(*r));
  } catch (const ItemSkip&) {
    // an unreadable file or an "addons" that is no array: nothing from this profile
  }
  return records;
}

// The candidates are the browser names shown when nothing is found, so they are set even if the
// variables for the folders are missing. Everything that is not Windows gets the macOS folders.
ProfileRoots profile_roots(const Host& h) {
  ProfileRoots r;
  if (h.os() == Os::windows) {
    // An unset (or empty) variable would make the root relative to the working folder.
    const auto local = h.env("LOCALAPPDATA");
    if (local && !local->empty()) {
      const fs::path base(*local);
      r.chromium = {{"Chrome", base / "Google" / "Chrome" / "User Data"},
                    {"Edge", base / "Microsoft" / "Edge" / "User Data"},
                    {"Brave", base / "BraveSoftware" / "Brave-Browser" / "User Data"}};
    }
    // Tested separately from LOCALAPPDATA: without it r.firefox stays empty, which scan_firefox
    // takes as nothing to do.
    const auto roaming = h.env("APPDATA");
    if (roaming && !roaming->empty())
      r.firefox = fs::path(*roaming) / "Mozilla" / "Firefox" / "Profiles";
    r.candidates = {"Chrome", "Edge", "Brave", "Firefox"};
  } else {
    const fs::path base = h.home() / "Library" / "Application Support";
    r.chromium = {{"Chrome", base / "Google" / "Chrome"},
                  {"Edge", base / "Microsoft Edge"},
                  {"Brave", base / "BraveSoftware" / "Brave-Browser"},
                  {"Arc", base / "Arc" / "User Data"}};
    r.firefox = base / "Firefox" / "Profiles";
    r.candidates = {"Chrome", "Edge", "Brave", "Arc", "Firefox"};
  }
  return r;
}

// Walks root, profile, "Extensions", ID folder and version folder down to manifest.json, and makes
// one record per ID folder. The same extension in two profiles gives two records here;
// browser_extensions_result merges them.
std::vector<json> scan_chromium(const std::vector<BrowserRoot>& roots) {
  std::vector<json> records;
  for (const BrowserRoot& b : roots) {
    const std::string root = walk::path_text(b.root);
    // A browser that is not installed has no root and is passed over without an error.
    if (!browser_path_exists(root)) continue;
    // "Default" is added without looking; if it is missing, the "Extensions" test below skips it.
    std::vector<std::string> profiles{walk::join(root, "Default")};
    for (const walk::Entry& e : browser_folder_entries(root))
      if (e.name.starts_with("Profile ")) profiles.push_back(walk::join(root, e.name));
    for (const std::string& profile : profiles) {
      const std::string extensions = walk::join(profile, "Extensions");
      if (!browser_path_exists(extensions)) continue;
      for (const walk::Entry& ext : browser_folder_entries(extensions)) {
        if (!is_browser_folder(extensions, ext)) continue;
        const std::string& id = ext.name;
        const std::string ext_dir = walk::join(extensions, id);
        // Several versions may lie side by side, and one is read. Comparing as text puts "1.3_0"
        // after "1.2_0", but also "9.1_0" after "10.0_0", since "9" sorts above "1".
        std::optional<std::string> newest;
        for (const walk::Entry& v : browser_folder_entries(ext_dir))
          if (is_browser_folder(ext_dir, v) && (!newest || *newest < v.name))
            newest = v.name;  // as text, not as versions
        // With no version folder there is no manifest to read.
        if (!newest) continue;
        // No "manifest.json" there: the read fails and the extension is skipped.
        const std::string manifest = walk::join(walk::join(ext_dir, *newest), "manifest.json");
        try {
          records.push_back(chromium_record(b.browser, id, manifest));
        } catch (const ItemSkip&) {
          // an unreadable or malformed manifest skips this extension
        }
      }
    }
  }
  return records;
}

// Firefox keeps all add-ons of a profile in one extensions.json, so each profile needs a single
// read. Profiles without that file, or with one that cannot be read, are passed over without an
// error.
std::vector<json> scan_firefox(const std::optional<fs::path>& root) {
  std::vector<json> records;
  if (!root) return records;
  const std::string profiles = walk::path_text(*root);
  if (!browser_path_exists(profiles)) return records;
  for (const walk::Entry& entry : browser_folder_entries(profiles)) {
    if (!is_browser_folder(profiles, entry)) continue;
    const std::string file = walk::join(walk::join(profiles, entry.name), "extensions.json");
    if (!browser_path_exists(file)) continue;
    const file::ReadResult r = file::read_capped(file, MAX_EXTENSION_FILE_BYTES);
    if (!r.ok()) continue;
    for (json& rec : firefox_addon_records(r.data)) records.push_back(std::move(rec));
  }
  return records;
}

// Removes duplicates, filters, counts and sorts, in that order. Each record must have string
// "browser", "id" and "name" fields and a boolean "suspicious", or the typed reads throw.
json browser_extensions_result(std::vector<json> records, bool suspicious_only,
                               const std::vector<std::string>& candidates,
                               const std::vector<std::string>& errors) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<json> kept;
  for (json& r : records) {
    // The key is browser and ID together: one extension in two Chrome profiles is listed once,
    // with the first record winning, while Chrome and Edge copies both stay.
    if (!seen.emplace(r["browser"].get<std::string>(), r["id"].get<std::string>()).second) continue;
    if (suspicious_only && !r["suspicious"].get<bool>()) continue;
    kept.push_back(std::move(r));
  }
  // Counted over the kept records, so with suspicious_only it equals the total.
  std::size_t suspicious = 0;
  json browsers = json::array();
  std::set<std::string> named;
  for (const json& r : kept) {
    if (r["suspicious"].get<bool>()) ++suspicious;
    // Browsers are listed in the order they first appear, which is scan order, because the sort
    // comes later.
    if (named.insert(r["browser"].get<std::string>()).second) browsers.push_back(r["browser"]);
  }
  // Without any kept record the browsers that were looked for are named instead, also when the
  // filter removed everything.
  if (kept.empty())
    for (const auto& c : candidates) browsers.push_back(c);
  // Flagged records come first, then by browser, then by name. Being stable, the sort leaves
  // records with equal names in scan order.
  std::stable_sort(kept.begin(), kept.end(), [](const json& a, const json& b) {
    const bool sa = a["suspicious"].get<bool>(), sb = b["suspicious"].get<bool>();
    if (sa != sb) return sa;
    const auto& ba = a["browser"].get_ref<const std::string&>();
    const auto& bb = b["browser"].get_ref<const std::string&>();
    if (ba != bb) return ba < bb;
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  json list = json::array();
  for (json& r : kept) list.push_back(std::move(r));
  json result = json::object();
  result["total_extensions"] = list.size();
  result["suspicious_count"] = suspicious;
  result["browsers_scanned"] = std::move(browsers);
  result["extensions"] = std::move(list);
  // No errors gives null, not an empty array.
  result["errors"] = errors.empty() ? json(nullptr) : json(errors);
  return result;
}

// Taking ctx by value keeps it in the coroutine's frame, so h stays usable after each co_await.
boost::asio::awaitable<json> CheckBrowserExtensionsTool::execute(ToolContext ctx, json params) {
  const Host& h = ctx.host;
  const bool suspicious_only = param_truthy(params, "suspicious_only", false);
  // Shared, so each job holds the roots itself and does not depend on this frame's local variable.
  auto roots = std::make_shared<ProfileRoots>(profile_roots(h));
  std::vector<std::string> errors;
  // Wraps a scan so that a failure comes back as text beside the records. This way a failed
  // Chromium scan does not keep the Firefox scan from running.
  auto guarded = [](auto scan, const char* prefix) {
    return [scan, prefix] {
      std::pair<std::vector<json>, std::string> out;
      try {
        out.first = scan();
      } catch (const std::exception& e) {
        // A scan that fails reports no records, only its error.
        out.first.clear();
        out.second = std::string(prefix) + e.what();
      }
      return out;
    };
  };
  auto chromium_job =
      guarded([roots] { return scan_chromium(roots->chromium); }, "Chromium scan error: ");
  auto chromium = co_await run_blocking(std::move(chromium_job));
  // The Firefox scan starts only after the Chromium scan has finished.
  auto firefox_job =
      guarded([roots] { return scan_firefox(roots->firefox); }, "Firefox scan error: ");
  auto firefox = co_await run_blocking(std::move(firefox_job));
  // Chromium records go first, which sets the order of browsers_scanned.
  std::vector<json> records = std::move(chromium.first);
  for (auto& r : firefox.first) records.push_back(std::move(r));
  if (!chromium.second.empty()) errors.push_back(chromium.second);
  if (!firefox.second.empty()) errors.push_back(firefox.second);
  co_return browser_extensions_result(std::move(records), suspicious_only, roots->candidates,
                                      errors);
}

boost::asio::awaitable<json> CheckBrowserExtensionsTool::on_linux(ToolContext ctx, json params) {
  const Host& h = ctx.host;
  const bool suspicious_only = param_truthy(params, "suspicious_only", false);
  // A folder's failure is an error text inside the routine; anything else ends that routine
  // only. The Firefox scan starts after the Chromium one.
  auto guarded = [&h](LinuxScan (*scan)(const Host&), const char* prefix) {
    // The job holds h by reference, so ctx in this frame must stay alive until the job has
    // finished.
    return [&h, scan, prefix] {
      try {
        return scan(h);
      } catch (const std::exception& e) {
        // Here the scan's records are lost with the exception, and only this text remains.
        LinuxScan failed;
        failed.errors.push_back(std::string(prefix) + e.what());
        return failed;
      }
    };
  };
  auto chromium_job = guarded(&scan_linux_chromium, "Chromium scan error: ");
  LinuxScan chromium = co_await run_blocking(std::move(chromium_job));
  auto firefox_job = guarded(&scan_linux_firefox, "Firefox scan error: ");
  LinuxScan firefox = co_await run_blocking(std::move(firefox_job));
  std::vector<json> records = std::move(chromium.records);
  for (auto& r : firefox.records) records.push_back(std::move(r));
  // A Linux scan can return errors and records together, so one folder's failure does not remove
  // what the others gave.
  std::vector<std::string> errors = std::move(chromium.errors);
  for (auto& e : firefox.errors) errors.push_back(std::move(e));
  co_return browser_extensions_result(std::move(records), suspicious_only, LINUX_CANDIDATES,
                                      errors);
}

}  // namespace velarix::tools
