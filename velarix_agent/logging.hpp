#pragma once
// The agent's logging: one logger, "velarix-agent", records passed to the handlers that
// setup_logging installs (console when standard output exists, rotating agent.log).
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velarix_agent/platform/file.hpp"

namespace velarix::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

inline constexpr const char* LOGGER_NAME = "velarix-agent";
inline constexpr const char* LOG_FILE_NAME = "agent.log";
inline constexpr std::uint64_t LOG_MAX_BYTES = 5242880;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Exact, case-sensitive level-name table; any other text selects INFO.
int level_from_name(std::string_view name);
const char* level_name(int level);

// "2026-12-15 12:00:00,123 [INFO] velarix-agent: message" (no line end).
std::string format_line(std::int64_t unix_ms, int level, std::string_view logger,
                        std::string_view message);

// Size-rotating log file: agent.log, agent.log.1 (newest) .. agent.log.N (oldest).
class RotatingFile {
 public:
  // Opens `path` for appending; throws std::system_error when it cannot be opened.
  RotatingFile(std::filesystem::path path, std::uint64_t max_bytes, int backup_count);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  void write_line(std::string_view line);  // appends line + "\n", rotating first when due

 private:
  void open();
  void rotate();
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  int backup_count_;
  file::Descriptor file_;
};

struct Options {
  int level = INFO;
  bool console = true;                             // write to standard output
  std::optional<std::filesystem::path> directory;  // where agent.log goes; none: no file
  std::uint64_t max_bytes = LOG_MAX_BYTES;
};

// Installs the handlers once per process; later calls change nothing.
// (launcher.hpp: setup_logging_from_config, the agent's own.)
void setup_logging(const Options& options);
bool is_configured();
// Tests only: forget the installed handlers.
void reset_for_tests();

bool enabled(int level);
void emit(int level, std::string_view message);

template <typename... Args>
void log(int level, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  emit(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velarix::logging

namespace velarix::log {
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... a) {
  logging::log(logging::DEBUG, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... a) {
  logging::log(logging::INFO, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... a) {
  logging::log(logging::WARNING, f, std::forward<Args>(a)...);
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... a) {
  logging::log(logging::ERROR, f, std::forward<Args>(a)...);
}
}  // namespace velarix::log
