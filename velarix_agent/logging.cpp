#include "velarix_agent/logging.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <system_error>
#include <vector>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/native.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix::logging {
namespace {

struct State {
  std::mutex mutex;
  bool configured = false;
  bool discard = false;
  bool console = false;
  file::NativeHandle console_fd = file::standard_output();
  std::unique_ptr<RotatingFile> file;
};

State& state() {
  static State* s = new State();  // never destroyed: logging may happen during exit
  return *s;
}

std::atomic<int> g_level{WARNING};  // before setup, like an unconfigured root: warnings only

// A reader that went away (`velarix-agent | head -1`) or a file-size limit on agent.log
// must cost a log line, not the process: the write then fails with EPIPE or EFBIG instead.
// The process runner gives children the default dispositions back.
void ignore_write_signals() {
  static std::once_flag once;
  std::call_once(once, [] { native::ignore_write_signals(); });
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int level_from_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    int level;
  };
  static constexpr Entry TABLE[] = {{"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}, {"ERROR", ERROR},
                                    {"WARNING", WARNING},   {"WARN", WARNING},   {"INFO", INFO},
                                    {"DEBUG", DEBUG},       {"NOTSET", NOTSET}};
  for (const auto& e : TABLE)
    if (e.name == name) return e.level;
  return INFO;
}

const char* level_name(int level) {
  switch (level) {
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case CRITICAL:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::string format_line(std::int64_t unix_ms, int level, std::string_view logger,
                        std::string_view message) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d} [{}] {}: {}", stamp, static_cast<int>(unix_ms % 1000),
                     level_name(level), logger, message);
}

RotatingFile::RotatingFile(std::filesystem::path path, std::uint64_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  open();
}

RotatingFile::~RotatingFile() = default;

void RotatingFile::open() {
  std::error_code ec;
  file_ = file::open_append(path_, ec);
  if (ec) throw std::system_error(ec, walk::path_text(path_));
}

void RotatingFile::rotate() {
  file_.reset();
  // The log folder is UTF-8 text (APPDATA on Windows): the backups are named by appending to
  // the path itself and moved through platform/file.hpp, which hands Windows the wide names.
  auto name = [&](int i) {
    std::filesystem::path p = path_;
    p += "." + std::to_string(i);
    return p;
  };
  (void)file::remove_file(name(backup_count_));
  for (int i = backup_count_ - 1; i >= 1; --i) {
    if (file::exists(name(i))) (void)file::rename_replace(name(i), name(i + 1));
  }
  (void)file::rename_replace(path_, name(1));
  open();
}

void RotatingFile::write_line(std::string_view line) {
  if (!file_.valid()) {
    try {
      open();  // an earlier rotation could not reopen the file: try again
    } catch (const std::exception&) {
      return;
    }
  }
  // The size is the file's own, read before every decision: an external truncation or a
  // second writer appending to the same file is then counted as it is.
  const std::uint64_t size = file::size_of(file_).value_or(0);
  // The record's length counts characters, the file's size bytes. An empty file is never
  // rotated: that would only push the oldest backup out for nothing.
  if (max_bytes_ > 0 && size > 0 && size + text::code_point_count(line) + 1 >= max_bytes_) {
    try {
      rotate();
    } catch (const std::exception&) {
      return;  // the file could not be reopened: the record is lost, the agent goes on
    }
  }
  std::string data(line);
  data.push_back('\n');
  // A failed write (a full disk, a file-size limit) loses this record only: a log line is
  // never worth a retry loop.
  (void)file::write_all(file_.get(), data);
}

void setup_logging(const Options& options) {
  ignore_write_signals();
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.configured) return;
  s.configured = true;
  s.console = options.console;
  if (options.directory) {
    try {
      s.file = std::make_unique<RotatingFile>(*options.directory / LOG_FILE_NAME, options.max_bytes,
                                              LOG_BACKUP_COUNT);
    } catch (const std::exception&) {
      s.file.reset();  // no file: console only (or nothing)
    }
  }
  s.discard = !s.console && !s.file;
  g_level.store(options.level);
}

bool is_configured() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.configured;
}

void reset_for_tests() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.configured = false;
  s.file.reset();
  s.console = false;
  s.discard = false;
  g_level.store(WARNING);
}

bool enabled(int level) { return level >= g_level.load(std::memory_order_relaxed); }

void emit(int level, std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.configured) {
    // No handlers yet: warnings and worse go to standard error, message only.
    if (level >= WARNING) {
      std::string m(message);
      m.push_back('\n');
      (void)file::write_all(file::standard_error(), m);
    }
    return;
  }
  if (s.discard) return;
  const std::string line = format_line(now_ms(), level, LOGGER_NAME, message);
  if (s.console) {
    std::string l = line;
    l.push_back('\n');
    // A reader that has gone does not come back: later records go to the file only.
    if (file::write_all(s.console_fd, l) == std::errc::broken_pipe) s.console = false;
  }
  if (s.file) s.file->write_line(line);
}

}  // namespace velarix::logging
