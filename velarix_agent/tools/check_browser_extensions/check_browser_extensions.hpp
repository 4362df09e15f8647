#pragma once
// check_browser_extensions: the extensions of the Chromium-family browsers and the add-ons
// of Firefox in the agent account's profiles, flagged by a small built-in rule set. Reads
// files only.
#include <filesystem>
#include <set>
#include <string>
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


class CheckBrowserExtensionsTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) override;
};

extern const ToolDeclaration CHECK_BROWSER_EXTENSIONS_TOOL;

}  // namespace velarix::tools
