#pragma once
// Automatic activation: the Kelvo ID of the local Velarix Desktop is presented to the
// server, which answers with an agent token; config.json is written with it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velarix {

class AgentConfig;
class Host;

// ---- The activation lookup (never raises) ----

// The Desktop executable: velarix.exe in the folder above the agent's own folder, then the
// Program Files locations. The first that exists.
std::optional<std::filesystem::path> _find_velarix_exe(const Host& host,
                                                       const std::filesystem::path& exe_dir);
// Runs it with "--get-id" (10 seconds); its output when that is decimal digits only.
std::optional<std::string> _get_kelvo_id_from_exe(const Host& host,
                                                  const std::filesystem::path& exe);
// The 16 TOML files the Desktop application may keep (Windows only), in search order.
std::vector<std::string> _kelvo_id_config_candidates(const Host& host);
// The first all-digit `id` in those files; unreadable files are passed over.
std::optional<std::string> _get_kelvo_id_from_config(const Host& host);
// The executable's answer, else the configuration files.
std::optional<std::string> get_kelvo_id(const Host& host, const std::filesystem::path& exe_dir);

// ---- Automatic activation ----

// Where config.json goes when the executable directory cannot take it: on Windows
// APPDATA\Velarix (the home folder when APPDATA is unset), elsewhere the data directory.
// Both are places the configuration loader reads.
std::filesystem::path auto_activation_fallback_dir(const Host& host, const AgentConfig& cfg);

// One attempt on `host`, blocking (up to 10 s of lookup plus 15 s of request). `server_url`
// replaces the default HTTPS base URL. True when a config.json holding the token was
// written, in the executable directory or else in the fallback folder above.
bool auto_activate(const Host& host, const std::optional<std::string>& server_url = std::nullopt);

}  // namespace velarix
