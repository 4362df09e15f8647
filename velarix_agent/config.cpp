#include "velarix_agent/config.hpp"

#include <cctype>
#include <charconv>
#include <memory>
#include <system_error>

#include "velarix_agent/json.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/system_lookups.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace fs = std::filesystem;

namespace velarix {
namespace {

std::int64_t int_env(const Host& host, const char* name, std::int64_t fallback) {
  auto v = host.env(name);
  if (!v) return fallback;
  auto parsed = parse_int_text(*v);
  if (!parsed)
    throw ConfigError(std::string("Invalid value for ") + name + ": '" + log_safe(*v) +
                      "' (an integer is required)");
  return *parsed;
}

}  // namespace

AgentConfig::AgentConfig(const Host& host, fs::path exe_dir)
    : host_(&host), exe_dir_(std::move(exe_dir)) {
  server_url = host.env("VX_SERVER_URL").value_or(DEFAULT_SERVER_URL);
  agent_token = host.env("VX_AGENT_TOKEN").value_or("");
  heartbeat_interval = static_cast<double>(int_env(host, "VX_HEARTBEAT_INTERVAL", 15));
  reconnect_delay = int_env(host, "VX_RECONNECT_DELAY", 2);
  max_reconnect_delay = int_env(host, "VX_MAX_RECONNECT_DELAY", 30);
  log_level = host.env("VX_LOG_LEVEL").value_or("INFO");
  auto path = _get_config_path();
  if (file::exists(path)) _load_from_file(path);
}

fs::path AgentConfig::_get_data_dir() const {
  const Os os = host_->os();
  if (os == Os::windows) {
    // A service's environment may lack APPDATA: the account's own roaming folder (for
    // LocalSystem, the one in its system profile) is then asked of the system itself, when
    // this is the real machine (a "Windows" stand-in on another system has none).
    if (auto appdata = host_->env("APPDATA")) return fs::path(*appdata) / "Velarix";
    if (auto roaming = host_system::roaming_app_data_dir()) return *roaming / "Velarix";
    return host_->home() / "Velarix";
  }
  if (os == Os::darwin) {
    if (host_->euid() == 0) return "/Library/Application Support/Velarix";
    return host_->home() / "Library" / "Application Support" / "Velarix";
  }
  return host_->home() / ".local" / "share" / "Velarix";
}

fs::path AgentConfig::_get_log_dir() const {
  if (host_->os() == Os::darwin) {
    if (host_->euid() == 0) return "/Library/Logs/Velarix";
    return host_->home() / "Library" / "Logs" / "Velarix";
  }
  return _get_data_dir();
}

// The paths are UTF-8 text (APPDATA, say, read from the wide environment): they are looked up
// and created through platform/file.hpp, which hands their wide form to the system, never
// through std::filesystem itself (which would read them in another code page on Windows).
fs::path AgentConfig::_get_config_path() const {
  fs::path primary = exe_dir_ / CONFIG_FILE_NAME;
  if (file::exists(primary)) return primary;
  fs::path secondary = _get_data_dir() / CONFIG_FILE_NAME;
  if (file::exists(secondary)) return secondary;
  return primary;
}

bool AgentConfig::config_file_exists() const { return file::exists(_get_config_path()); }

void AgentConfig::reload() {
  auto path = _get_config_path();
  if (file::exists(path)) _load_from_file(path);
}

fs::path AgentConfig::get_appdata_dir() const {
  fs::path log_dir = _get_log_dir();
  std::error_code ec = file::create_directories(log_dir);
  if (!ec) return log_dir;
  if (!file::is_permission_error(ec))
    throw fs::filesystem_error("cannot create log directory", walk::display_path(log_dir), ec);
  fs::path data_dir = _get_data_dir();
  if ((ec = file::create_directories(data_dir)))
    throw fs::filesystem_error("cannot create directories", walk::display_path(data_dir), ec);
  return data_dir;
}

ConfigFileMembers parse_config_json(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the text around the error, which may be the token
    // being read: only the position is given.
    throw ConfigError("not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const json::exception&) {
    throw ConfigError("not valid JSON");
  }
  if (!doc.is_object()) throw ConfigError("the top level is not a JSON object");
  ConfigFileMembers out;
  auto text_member = [&](const char* key, std::optional<std::optional<std::string>>& member) {
    auto it = doc.find(key);
    if (it == doc.end()) return;
    if (it->is_null()) {
      member.emplace(std::nullopt);
    } else if (it->is_string()) {
      member.emplace(it->get<std::string>());
    } else {
      throw ConfigError(std::string("\"") + key + "\" must be a string");
    }
  };
  text_member("server_url", out.server_url);
  text_member("agent_token", out.agent_token);
  if (auto it = doc.find("heartbeat_interval"); it != doc.end()) {
    if (it->is_null()) {
      out.heartbeat_interval.emplace(std::nullopt);
    } else if (it->is_number()) {
      out.heartbeat_interval.emplace(it->get<double>());
    } else {
      throw ConfigError("\"heartbeat_interval\" must be a number");
    }
  }
  return out;
}

std::string read_config_file(const fs::path& path) {
  auto r = file::read_capped(path, CONFIG_FILE_MAX_BYTES);
  if (r.ok()) return std::move(r.data);
  const std::string shown = log_safe(walk::path_text(path));
  switch (r.status) {
    case file::ReadResult::Status::not_regular:
      throw ConfigError("Cannot read " + shown + ": not a regular file");
    case file::ReadResult::Status::too_large:
      throw ConfigError("Cannot read " + shown + ": larger than 1 MiB");
    default:
      throw ConfigError("Cannot read " + shown + ": " + r.error.message());
  }
}

bool is_websocket_url(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("ws://") || starts("wss://");
}

void AgentConfig::_load_from_file(const fs::path& path) {
  const std::string text = read_config_file(path);
  ConfigFileMembers m;
  try {
    m = parse_config_json(text);
  } catch (const ConfigError& e) {
    throw ConfigError("Invalid " + log_safe(walk::path_text(path)) + ": " + e.what());
  }
  if (m.server_url) server_url = *m.server_url;
  if (m.agent_token) agent_token = *m.agent_token;
  if (m.heartbeat_interval) heartbeat_interval = *m.heartbeat_interval;
}

bool AgentConfig::validate() const {
  if (!agent_token || agent_token->empty()) {
    log::error("Agent token not configured. Set VX_AGENT_TOKEN or add to config.json");
    return false;
  }
  if (!server_url || server_url->empty()) {
    log::error("Server URL not configured. Set VX_SERVER_URL or add to config.json");
    return false;
  }
  // One rule for the scheme, here at start-up: a URL the control channel cannot open as a
  // WebSocket (https://, no scheme, ...) would otherwise be retried for ever.
  if (!is_websocket_url(*server_url)) {
    log::error("Invalid server URL '{}': it must start with ws:// or wss://", log_safe(*server_url));
    return false;
  }
  return true;
}

static std::unique_ptr<AgentConfig>& config_slot() {
  static std::unique_ptr<AgentConfig> slot;
  return slot;
}

AgentConfig& config() {
  auto& slot = config_slot();
  if (!slot) slot = std::make_unique<AgentConfig>(host(), executable_dir());
  return *slot;
}

void set_config(std::unique_ptr<AgentConfig> cfg) { config_slot() = std::move(cfg); }

std::string format_config_json(const std::string& server_url, const std::string& agent_token) {
  json doc = json::object();
  doc["server_url"] = server_url;
  doc["agent_token"] = agent_token;
  return json_text_indented(doc, 2);
}

fs::path write_config_file(const fs::path& dir, const std::string& server_url,
                           const std::string& agent_token) {
  const fs::path target = dir / CONFIG_FILE_NAME;
  if (auto ec = file::create_directories(dir)) throw std::system_error(ec, walk::path_text(dir));
  // Written as a whole or not at all, owner-only from the start: the token is never
  // readable by others, and config.json is never half-written.
  if (auto ec = file::write_file_atomic(target, format_config_json(server_url, agent_token)))
    throw std::system_error(ec, walk::path_text(target));
  return target;
}

}  // namespace velarix
