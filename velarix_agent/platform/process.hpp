#pragma once
// Child processes: argv only (no shell), stdout and stderr captured within a bound, a
// time-out that kills and reaps the child (and its process group), NO_WINDOW on Windows.
// Children never see the agent's credential (VX_AGENT_TOKEN is removed from every child
// environment, inherited or given).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velarix {

// Windows' CREATE_NO_WINDOW process-creation flag (a console program without a window).
inline constexpr unsigned CREATE_NO_WINDOW_FLAG = 0x08000000;

// The child did not finish within its time-out; it has been killed and reaped.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Output beyond this many bytes on one stream fails the run (the pipe is still drained).
class OutputLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How each output stream is kept.
enum class CaptureMode {
  // The raw bytes, up to max_output_bytes per stream; more fails the run with
  // OutputLimitError once the child has ended.
  bytes,
  // run_command's text (platform/output_capture.hpp): decoded, stripped and capped as the
  // output arrives, in bounded memory whatever the child writes. Fills RunResult's
  // stdout_text / stderr_text; the byte fields stay empty.
  command_text,
};

inline constexpr std::size_t DEFAULT_MAX_OUTPUT_BYTES = std::size_t(8) << 20;

// The environment variable that holds the agent's credential; never passed to a child.
inline constexpr const char* AGENT_TOKEN_VARIABLE = "VX_AGENT_TOKEN";

struct RunOptions {
  // Zero or negative: the child is killed straight after it started.
  std::chrono::milliseconds timeout{30000};
  // Replaces the whole environment when set.
  std::optional<std::map<std::string, std::string>> env;
  // Added to (or replacing in) the environment the child gets, inherited or `env`.
  std::map<std::string, std::string> env_extra;
  std::optional<std::filesystem::path> cwd;
  unsigned creation_flags = 0;  // NO_WINDOW on Windows
  CaptureMode capture = CaptureMode::bytes;
  std::size_t max_output_bytes = DEFAULT_MAX_OUTPUT_BYTES;  // per stream, CaptureMode::bytes
  // Written to the child's standard input, which is then closed (blocking runs only;
  // run_async refuses it). Without it the child reads an empty input.
  std::optional<std::string> input;
};

struct RunResult {
  int exit_code = 0;         // exit status, or -signal when killed by a signal (Windows:
                             // the child's 32-bit exit code as an int)
  std::string stdout_bytes;  // raw bytes
  std::string stderr_bytes;
  // CaptureMode::command_text: the finished texts.
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
};

// Applies `options.capture` to a result whose streams were collected whole (test doubles
// and other runners that do not stream): command_text fills the texts from the bytes;
// bytes mode raises OutputLimitError for a stream over the limit.
void apply_capture(RunResult& result, const RunOptions& options, const std::string& program);

// The text of OutputLimitError.
std::string output_limit_text(const std::string& program, bool is_stdout, std::size_t limit);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocking child run (call on a worker thread). Throws TimeoutError, OutputLimitError,
  // or std::system_error when the program cannot be started.
  virtual RunResult run(const std::vector<std::string>& argv, const RunOptions& options) = 0;
  // Awaited child run from the event loop; the loop is never blocked.
  virtual boost::asio::awaitable<RunResult> run_async(std::vector<std::string> argv,
                                                      RunOptions options) = 0;
};

// The real runner of this system. A program given by bare name is found through PATH.
std::shared_ptr<ProcessRunner> make_process_runner();

// A blocking run with its output decoded as text.
struct TextRunResult {
  int exit_code = 0;
  std::string stdout_text;  // UTF-8, line ends normalised to "\n"
  std::string stderr_text;
};

// Blocking child run through `runner`, both streams decoded strictly in the system's
// default encoding of `os_name` (UTF-8; the ANSI code page, Windows-1252, on Windows) and
// line ends normalised. Bytes that do not decode raise ValueError. Call on a worker thread.
TextRunResult run_text(ProcessRunner& runner, const std::string& os_name,
                       const std::vector<std::string>& argv, const RunOptions& options);

// Seconds to the runner's time-out type (fractions kept to the millisecond).
std::chrono::milliseconds seconds_to_timeout(double seconds);

}  // namespace velarix
