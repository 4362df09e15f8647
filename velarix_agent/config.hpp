#pragma once
// The agent's settings: environment variables with defaults, then config.json.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velarix_agent/platform/host.hpp"

namespace velarix {

// A configuration that stops the start-up (bad interval variable, unreadable config.json).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* DEFAULT_SERVER_URL = "ws://127.0.0.1:3610";
inline constexpr const char* CONFIG_FILE_NAME = "config.json";
// config.json holds three short members; anything larger is not a file the agent wrote.
inline constexpr std::size_t CONFIG_FILE_MAX_BYTES = 1 << 20;

// The members of config.json the agent reads. Outer nullopt: the member is absent (the
// field keeps its value); inner nullopt: the member is `null`.
struct ConfigFileMembers {
  std::optional<std::optional<std::string>> server_url;
  std::optional<std::optional<std::string>> agent_token;
  std::optional<std::optional<double>> heartbeat_interval;
};

// The reading step of config.json over its text: a JSON object, the three members type
// checked. Throws ConfigError whose text never quotes the file (a broken file may hold a
// token): a syntax error names only the byte position.
ConfigFileMembers parse_config_json(std::string_view text);

// The whole of a config.json: opened without blocking (a FIFO is refused, not waited on),
// regular files only, at most CONFIG_FILE_MAX_BYTES. Throws ConfigError.
std::string read_config_file(const std::filesystem::path& path);

// True for the server URL schemes the control channel speaks: ws:// and wss://, in any case.
bool is_websocket_url(std::string_view url);

class AgentConfig {
 public:
  // Reads the environment of `host`, then the resolved config.json. Throws ConfigError.
  AgentConfig(const Host& host, std::filesystem::path exe_dir);

  // `null` in config.json is kept as "no value" (nullopt); validate treats it as empty.
  std::optional<std::string> server_url;
  std::optional<std::string> agent_token;
  std::optional<double> heartbeat_interval;  // seconds
  std::int64_t reconnect_delay = 2;
  std::int64_t max_reconnect_delay = 30;
  std::string log_level;

  const std::filesystem::path& exe_dir() const { return exe_dir_; }
  std::filesystem::path _get_data_dir() const;
  std::filesystem::path _get_log_dir() const;
  std::filesystem::path _get_config_path() const;
  bool config_file_exists() const;
  void reload();
  std::filesystem::path get_appdata_dir() const;
  void _load_from_file(const std::filesystem::path& path);
  // False (with its error line) without a token, without a server URL, or with a server
  // URL that is not ws:// or wss://.
  bool validate() const;

  bool has_token() const { return agent_token && !agent_token->empty(); }
  std::string server_url_text() const { return server_url.value_or(""); }
  std::string token_text() const { return agent_token.value_or(""); }

 private:
  const Host* host_;
  std::filesystem::path exe_dir_;
};

// The process-wide configuration, built on first use from the process's host.
AgentConfig& config();
// Tests and host programs: replace the process-wide configuration.
void set_config(std::unique_ptr<AgentConfig> cfg);

// The form both activation flows write: four lines, ASCII only, no final line end.
std::string format_config_json(const std::string& server_url, const std::string& agent_token);

// Writes config.json into `dir` (created with missing parents) safely: a 0600 temporary
// file in the same folder, flushed, then renamed over the old file, so config.json is
// always either the old file or the whole new one. Throws std::system_error on failure
// (its code tells a permission failure apart; its text names the path).
std::filesystem::path write_config_file(const std::filesystem::path& dir,
                                        const std::string& server_url,
                                        const std::string& agent_token);

}  // namespace velarix
