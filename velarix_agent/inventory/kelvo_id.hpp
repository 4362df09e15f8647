#pragma once
// The Kelvo ID: the machine ID of the local Velarix Desktop installation, read from its
// TOML configuration files (Windows) or asked of its executable (macOS).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/build_settings.hpp"

namespace velarix {
class Host;
}  // namespace velarix

namespace velarix::inventory {

inline constexpr const char* MAC_DESKTOP_EXE = "/Applications/Velarix.app/Contents/MacOS/Velarix";
inline constexpr const char* MAC_USERS_DIR = "/Users";

// The `id` line rule of the Desktop application's TOML files, applied to one file's text:
// each line is trimmed and split at its first "="; the key must be exactly `id`; the value
// is trimmed and stripped of every leading and trailing ' and " character; empty values
// (and, with digits_only, values that are not all decimal digits) are passed over. Table
// headers are ignored. Returns the first accepted value.
std::optional<std::string> toml_id_from_text(std::string_view text, bool digits_only);

// Reads a TOML file as text in the default encoding of `os_name` (UTF-8; Windows-1252 on
// Windows). Throws std::runtime_error when it cannot be opened or read, ValueError when
// it does not decode.
std::string read_toml_text(const std::filesystem::path& file, const std::string& os_name);

// The Windows data folders the Desktop application's files live under, from the host's
// environment: APPDATA (none when unset or empty) and PROGRAMDATA ("C:\ProgramData" when
// unset, none when empty). The inventory lookup and the activation lookup both use it.
struct WindowsDataDirs {
  std::optional<std::string> appdata;
  std::optional<std::string> programdata;
};
WindowsDataDirs windows_data_dirs(const Host& host);

// The inventory lookup's Windows candidate files, in search order, built from
// windows_data_dirs (a folder that is none is skipped), joined with "\".
std::vector<std::string> _kelvo_id_windows_candidates(const Host& host);

// Windows: the first ID in the candidate files; a file that exists but cannot be read
// ends the search with nothing.
std::optional<std::string> _get_kelvo_id_windows(const Host& host,
                                                 const std::vector<std::string>& candidates);

// macOS: the Desktop executable run as each user who has its preferences folder.
std::optional<std::string> _get_kelvo_id_macos(const Host& host,
                                               const std::filesystem::path& users_dir = MAC_USERS_DIR,
                                               const std::filesystem::path& exe = MAC_DESKTOP_EXE,
                                               const std::string& bundle_id = build::DESKTOP_BUNDLE_ID);

// The inventory lookup for the host's OS name; never raises.
std::optional<std::string> _get_kelvo_id(const Host& host);

}  // namespace velarix::inventory
