#include "velarix_agent/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "velarix_agent/json.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/logging.hpp"

namespace fs = std::filesystem;

namespace velarix {
namespace {

std::int64_t int_env(const Host& host, const char* name, std::int64_t fallback) {
  auto v = host.env(name);
  if (!v) return fallback;
  auto parsed = parse_int_setting(*v);
  if (!parsed)
    throw ConfigError(std::string("Invalid value for ") + name + ": '" + *v +
                      "' (an integer is required)");
  return *parsed;
}

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

std::optional<std::int64_t> parse_int_setting(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view s(text.data() + b, e - b);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

AgentConfig::AgentConfig(const Host& host, fs::path exe_dir)
    : host_(&host), exe_dir_(std::move(exe_dir)) {
  server_url = host.env("VX_SERVER_URL").value_or(DEFAULT_SERVER_URL);
  agent_token = host.env("VX_AGENT_TOKEN").value_or("");
  heartbeat_interval = static_cast<double>(int_env(host, "VX_HEARTBEAT_INTERVAL", 15));
  reconnect_delay = int_env(host, "VX_RECONNECT_DELAY", 2);
  max_reconnect_delay = int_env(host, "VX_MAX_RECONNECT_DELAY", 30);
  log_level = host.env("VX_LOG_LEVEL").value_or("INFO");
  auto path = _get_config_path();
  std::error_code ec;
  if (fs::exists(path, ec)) _load_from_file(path);
}

fs::path AgentConfig::_get_data_dir() const {
  const std::string& os = host_->os_name;
  if (os == "Windows") {
    auto appdata = host_->env("APPDATA");
    return (appdata ? fs::path(*appdata) : host_->home()) / "Velarix";
  }
  if (os == "Darwin") {
    if (host_->euid() == 0) return "/Library/Application Support/Velarix";
    return host_->home() / "Library" / "Application Support" / "Velarix";
  }
  return host_->home() / ".local" / "share" / "Velarix";
}

fs::path AgentConfig::_get_log_dir() const {
  if (host_->os_name == "Darwin") {
    if (host_->euid() == 0) return "/Library/Logs/Velarix";
    return host_->home() / "Library" / "Logs" / "Velarix";
  }
  return _get_data_dir();
}

fs::path AgentConfig::_get_config_path() const {
  std::error_code ec;
  fs::path primary = exe_dir_ / CONFIG_FILE_NAME;
  if (fs::exists(primary, ec)) return primary;
  fs::path secondary = _get_data_dir() / CONFIG_FILE_NAME;
  if (fs::exists(secondary, ec)) return secondary;
  return primary;
}

bool AgentConfig::config_file_exists() const {
  std::error_code ec;
  return fs::exists(_get_config_path(), ec);
}

void AgentConfig::reload() {
  auto path = _get_config_path();
  std::error_code ec;
  if (fs::exists(path, ec)) _load_from_file(path);
}

fs::path AgentConfig::get_appdata_dir() const {
  fs::path log_dir = _get_log_dir();
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (!ec) return log_dir;
  if (!is_permission_error(ec)) throw fs::filesystem_error("cannot create log directory", log_dir, ec);
  fs::path data_dir = _get_data_dir();
  fs::create_directories(data_dir);  // raises on failure
  return data_dir;
}

void AgentConfig::_load_from_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("Cannot read " + path.string() + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  json doc;
  try {
    doc = json::parse(buf.str());
  } catch (const json::exception& e) {
    throw ConfigError("Invalid " + path.string() + ": not valid JSON (" + e.what() + ")");
  }
  if (!doc.is_object())
    throw ConfigError("Invalid " + path.string() + ": the top level is not a JSON object");
  auto text_member = [&](const char* key, std::optional<std::string>& field) {
    auto it = doc.find(key);
    if (it == doc.end()) return;
    if (it->is_null()) {
      field.reset();
    } else if (it->is_string()) {
      field = it->get<std::string>();
    } else {
      throw ConfigError("Invalid " + path.string() + ": \"" + key + "\" must be a string");
    }
  };
  text_member("server_url", server_url);
  text_member("agent_token", agent_token);
  if (auto it = doc.find("heartbeat_interval"); it != doc.end()) {
    if (it->is_null()) {
      heartbeat_interval.reset();
    } else if (it->is_number()) {
      heartbeat_interval = it->get<double>();
    } else {
      throw ConfigError("Invalid " + path.string() + ": \"heartbeat_interval\" must be a number");
    }
  }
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
  auto raise = [](int err, const fs::path& where) -> void {
    throw std::system_error(err, std::generic_category(), where.string());
  };
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, dir.string());
  }
  const std::string body = format_config_json(server_url, agent_token);
  std::string tmpl = (dir / ".config.json.XXXXXX").string();
  // mkstemp creates the file with mode 0600 from the start: the token is never readable by
  // others, not even for a moment.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) raise(errno, target);
  const fs::path tmp = tmpl;
  auto fail = [&](int err, bool close_fd) {
    if (close_fd) ::close(fd);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    raise(err, target);
  };
  std::string_view rest = body;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, true);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)::fchmod(fd, 0600);  // a failure to set the permission is ignored
  // The data must be on disk before the rename makes it the config.json.
  if (::fsync(fd) != 0) fail(errno, true);
  if (::close(fd) != 0) fail(errno, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno, false);
  // Make the rename itself durable; the file is complete either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return target;
}

}  // namespace velarix
