#pragma once
// Child processes: argv only (no shell), stdout and stderr captured in full, a time-out
// that kills and reaps the child (and its process group), NO_WINDOW on Windows.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velarix {

// The child did not finish within its time-out; it has been killed and reaped.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RunOptions {
  std::chrono::milliseconds timeout{30000};
  // Replaces the whole environment when set.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  unsigned creation_flags = 0;  // NO_WINDOW on Windows
};

struct RunResult {
  int exit_code = 0;         // exit status, or -signal when killed by a signal
  std::string stdout_bytes;  // raw bytes
  std::string stderr_bytes;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocking child run (call on a worker thread). Throws TimeoutError, or
  // std::system_error when the program cannot be started.
  virtual RunResult run(const std::vector<std::string>& argv, const RunOptions& options) = 0;
  // Awaited child run from the event loop; the loop is never blocked.
  virtual boost::asio::awaitable<RunResult> run_async(std::vector<std::string> argv,
                                                      RunOptions options) = 0;
};

}  // namespace velarix
