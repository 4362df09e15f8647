#include "velarix_agent/setup_gui.hpp"

#include <system_error>

#include "velarix_agent/config.hpp"
#include "velarix_agent/enrollment.hpp"
#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/inventory/kelvo_id.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace fs = std::filesystem;

namespace velarix {

namespace {

constexpr std::chrono::seconds EXE_TIMEOUT{10};

// The candidates are UTF-8 text (PROGRAMFILES, APPDATA): platform/file.hpp looks them up by
// their wide names on Windows.
bool file_exists(const fs::path& p) { return file::exists(p); }

}  // namespace

std::optional<fs::path> _find_velarix_exe(const Host& host, const fs::path& exe_dir) {
  std::vector<fs::path> candidates;
  candidates.push_back(exe_dir.parent_path() / "velarix.exe");
  const std::string program_files = host.env("PROGRAMFILES").value_or("C:\\Program Files");
  candidates.emplace_back(program_files + "\\Velarix\\velarix.exe");
  candidates.emplace_back("C:\\Program Files\\Velarix\\velarix.exe");
  candidates.emplace_back("C:\\Program Files (x86)\\Velarix\\velarix.exe");
  for (const auto& c : candidates) {
    // A path that is not absolute here (a Windows path on another system) would be looked
    // up in the current folder, and a file placed there run: such candidates are passed over.
    if (!c.is_absolute()) continue;
    if (file_exists(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> _get_kelvo_id_from_exe(const Host& host, const fs::path& exe) {
  try {
    if (!host.runner) throw std::runtime_error("no process runner");
    RunOptions options;
    options.timeout = EXE_TIMEOUT;
    options.creation_flags = host.os() == Os::windows ? CREATE_NO_WINDOW_FLAG : 0;
    // The exit status is not examined: the printed digits count.
    auto result = run_text(*host.runner, host.os_name, {walk::path_text(exe), "--get-id"}, options);
    std::string_view out = text::trim_ascii(result.stdout_text);
    if (inventory::is_ascii_digits(out)) return std::string(out);
  } catch (const std::exception& e) {
    log::debug("Failed to get ID from exe: {}", log_safe(e.what()));
  }
  return std::nullopt;
}

std::vector<std::string> _kelvo_id_config_candidates(const Host& host) {
  const auto [appdata, programdata] = inventory::windows_data_dirs(host);
  std::vector<std::string> out;
  for (const auto* base : {&appdata, &programdata}) {
    if (!*base) continue;
    for (const char* app : {"Velarix", "RustDesk"}) {
      for (const char* name : {"Velarix.toml", "RustDesk.toml", "Velarix2.toml", "RustDesk2.toml"})
        out.push_back(**base + "\\" + app + "\\config\\" + name);
    }
  }
  return out;
}

std::optional<std::string> _get_kelvo_id_from_config(const Host& host) {
  if (host.os() != Os::windows) return std::nullopt;
  for (const auto& file : _kelvo_id_config_candidates(host)) {
    if (!file_exists(file)) continue;
    try {
      // Read in the system's default encoding of the host it is given.
      const std::string text = inventory::read_toml_text(file, host.os_name);
      if (auto id = inventory::toml_id_from_text(text, true)) return id;
    } catch (const std::exception&) {
      // An unreadable file is passed over; the next candidate may still hold the ID.
    }
  }
  return std::nullopt;
}

std::optional<std::string> get_kelvo_id(const Host& host, const fs::path& exe_dir) {
  try {
    if (auto exe = _find_velarix_exe(host, exe_dir)) {
      if (auto id = _get_kelvo_id_from_exe(host, *exe)) return id;
    }
    return _get_kelvo_id_from_config(host);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Writes config.json into `dir`; the path written, or the failure.
struct SaveOutcome {
  std::optional<fs::path> written;
  bool permission = false;
  std::string error;
};

SaveOutcome save_config(const fs::path& dir, const std::string& server_url,
                        const std::string& token) {
  SaveOutcome out;
  try {
    out.written = write_config_file(dir, server_url, token);
  } catch (const std::system_error& e) {
    out.permission = file::is_permission_error(e.code());
    out.error = e.what();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

fs::path auto_activation_fallback_dir(const Host& h, const AgentConfig& cfg) {
  if (h.os() == Os::windows) {
    // APPDATA, or the home folder when it is not set (an empty value counts as not set: it
    // would name a folder relative to wherever the agent was started).
    auto appdata = h.env("APPDATA");
    return (appdata && !appdata->empty() ? fs::path(*appdata) : h.home()) / "Velarix";
  }
  // Elsewhere APPDATA means nothing and the home folder itself is a place the loader never
  // reads: the data directory is, so the token written there is the one the agent then
  // connects with, and the one every restart finds.
  return cfg._get_data_dir();
}

bool auto_activate(const Host& h, const std::optional<std::string>& server_url) {
  const fs::path exe_dir = config().exe_dir();
  const std::string base = server_url.value_or(enrollment::default_api_url());
  const fs::path primary = exe_dir;

  auto kelvo_id = get_kelvo_id(h, exe_dir);
  if (!kelvo_id) {
    log::warning("Velarix Desktop ID not found. Waiting for Desktop to be configured...");
    return false;
  }
  log::info("Found Kelvo ID: {}, activating...", *kelvo_id);

  json body = json::object();
  body["kelvo_id"] = *kelvo_id;
  body["hostname"] = enrollment::machine_hostname(h);
  auto res = enrollment::post_activation(
      enrollment::strip_trailing_slashes(base) + "/api/agent/auto-activate", body, exe_dir);
  if (res.kind == enrollment::ActivationReply::REFUSED) {
    log::warning("Activation failed: {}", log_safe(res.text));
    return false;
  }
  if (res.kind == enrollment::ActivationReply::FAILED) {
    log::warning("Connection error during activation: {}", log_safe(res.text));
    return false;
  }

  // The WebSocket URL is always derived from the base URL, never taken from the reply.
  const std::string ws_url = replace_all(replace_all(base, "https://", "wss://"), "http://", "ws://");
  const std::string token = res.reply["agent_token"].get<std::string>();
  const std::string machine = log_safe(enrollment::machine_text(res.reply));

  auto first = save_config(primary, ws_url, token);
  if (first.written) {
    log::info("Agent activated! Config saved to {} (Machine: {})",
              log_safe(walk::path_text(*first.written)), machine);
    return true;
  }
  const fs::path primary_file = primary / CONFIG_FILE_NAME;
  if (first.permission)
    log::warning("Permission denied: {}, trying AppData fallback...",
                 log_safe(walk::path_text(primary_file)));
  else
    log::error("Failed to save config to {}: {}", log_safe(walk::path_text(primary_file)),
               log_safe(first.error));

  const fs::path fallback = auto_activation_fallback_dir(h, config());
  auto second = save_config(fallback, ws_url, token);
  if (second.written) {
    log::info("Agent activated! Config saved to {} (Machine: {})",
              log_safe(walk::path_text(*second.written)), machine);
    return true;
  }
  log::error("Failed to save config to {}: {}",
             log_safe(walk::path_text(fallback / CONFIG_FILE_NAME)), log_safe(second.error));
  log::error("Could not save config to any location");
  return false;
}

}  // namespace velarix
