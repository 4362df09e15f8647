#pragma once
// check_browser_extensions: the extensions of the Chromium-family browsers and the add-ons
// of Firefox in the agent account's profiles, flagged by a small built-in rule set. Reads
// files only.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

extern const char* const SUSPICIOUS_PATTERNS[9];
extern const std::set<std::string> SUSPICIOUS_IDS;

// Manifests and extensions.json are written by anyone who can write the profile: larger
// files are not read.
inline constexpr std::size_t MAX_EXTENSION_FILE_BYTES = std::size_t(16) << 20;

struct BrowserRoot {
  std::string browser;  // "Chrome", "Edge", "Brave", "Arc"
  std::filesystem::path root;
};

struct ProfileRoots {
  std::vector<BrowserRoot> chromium;             // in table order; unset roots left out
  std::optional<std::filesystem::path> firefox;  // empty when its variable is unset
  std::vector<std::string> candidates;           // browsers_scanned when nothing is found
};

// The roots for "Windows" (from LOCALAPPDATA and APPDATA) or "Darwin" (from the home).
ProfileRoots profile_roots(const Host& host);

// Throw on a failure outside one extension (a folder that cannot be listed).
std::vector<json> scan_chromium(const std::vector<BrowserRoot>& roots);
std::vector<json> scan_firefox(const std::optional<std::filesystem::path>& root);

// De-duplication, the filter, the counts and the order of the result.
json browser_extensions_result(std::vector<json> records, bool suspicious_only,
                               const std::vector<std::string>& candidates,
                               const std::vector<std::string>& errors);

// The parsers every system's scan shares. A manifest's record (nullopt when the manifest is
// not JSON or its members have unexpected types); the extension records of one Firefox
// profile's extensions.json (an add-on with an odd field loses that field, an add-on of an
// unexpected shape is passed over, the ones after it are still read).
std::optional<json> chromium_manifest_record(const std::string& browser, const std::string& id,
                                             std::string_view manifest_bytes);
std::vector<json> firefox_addon_records(std::string_view file_bytes);

// Linux (check_browser_extensions/linux.cpp): the profiles of every home of the password
// database below the host's root (only the agent account's own home unless it runs as
// root), followed no link below a home.
struct LinuxBrowserRoot {
  std::string browser;  // "Chrome", "Chromium", "Brave", "Edge", "Vivaldi", "Opera"
  std::string folder;   // below the home
  bool single_profile;  // the folder is the profile itself (Opera)
};
extern const std::vector<LinuxBrowserRoot> LINUX_CHROMIUM_ROOTS;
extern const std::vector<std::string> LINUX_FIREFOX_ROOTS;
extern const std::vector<std::string> LINUX_CANDIDATES;

// The distinct absolute home folders of /etc/passwd text, in file order; only the entries of
// `only_uid` when given.
std::vector<std::string> passwd_homes(std::string_view passwd, std::optional<unsigned> only_uid);

struct LinuxScan {
  std::vector<json> records;
  std::vector<std::string> errors;
};
// The homes to read on `host` (below its root), then each routine over them. Failures of one
// folder are an error text and the scan goes on with the next.
std::vector<std::string> linux_homes(const Host& host);
LinuxScan scan_linux_chromium(const Host& host);
LinuxScan scan_linux_firefox(const Host& host);

class CheckBrowserExtensionsTool : public BaseTool {
 public:
  // Windows and macOS: the Chromium and Firefox profiles below the account's folders.
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);
  // Linux: every home's profiles.
  boost::asio::awaitable<json> on_linux(ToolContext ctx, json params);
};

extern const ToolDeclaration CHECK_BROWSER_EXTENSIONS_TOOL;

}  // namespace velarix::tools
