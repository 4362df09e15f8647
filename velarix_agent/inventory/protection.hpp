#pragma once
// The state of the machine's built-in protection (the snapshot's `defender` member):
// Windows Defender on Windows; Gatekeeper, the Application Firewall and the XProtect
// bundle version on macOS; null elsewhere. Nothing is logged, nothing raises.
#include <filesystem>
#include <optional>
#include <string>

#include "velarix_agent/json.hpp"

namespace velarix {
class Host;
}  // namespace velarix

namespace velarix::inventory {

extern const char* const DEFENDER_STATUS_COMMAND;
inline constexpr const char* SOCKETFILTERFW = "/usr/libexec/ApplicationFirewall/socketfilterfw";
inline constexpr const char* XPROTECT_INFO_PLIST =
    "/Library/Apple/System/Library/CoreServices/XProtect.bundle/Contents/Info.plist";

// The four Windows keys built from the Get-MpComputerStatus reply; null when the reply
// is not an object.
json _defender_status_from_reply(const json& reply);

json _get_defender_status_windows(const Host& host);
json _get_defender_status_macos(const Host& host,
                                const std::filesystem::path& xprotect_plist = XPROTECT_INFO_PLIST);
json _get_defender_status(const Host& host);

// A top-level string of a property list (XML or binary); nullopt when the file cannot be
// read or parsed, or has no such string.
std::optional<std::string> plist_string(const std::filesystem::path& file, const std::string& key);

}  // namespace velarix::inventory
