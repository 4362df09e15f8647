#include "velarix_agent/platform/process.hpp"

#include <cmath>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/output_capture.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix {

std::chrono::milliseconds seconds_to_timeout(double seconds) {
  // Clamped before the conversion: NaN, negative values (down to -1e308 or -inf) and
  // anything beyond a day (far above any time-out the agent uses) would overflow.
  if (std::isnan(seconds) || seconds <= 0) return std::chrono::milliseconds(0);
  seconds = std::min(seconds, 86400.0);
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

void apply_capture(RunResult& r, const RunOptions& o, const std::string& program) {
  if (o.capture == CaptureMode::command_text) {
    if (!r.stdout_text) r.stdout_text = command_output_text(r.stdout_bytes);
    if (!r.stderr_text) r.stderr_text = command_output_text(r.stderr_bytes);
    r.stdout_bytes.clear();
    r.stderr_bytes.clear();
    return;
  }
  for (const auto* stream : {&r.stdout_bytes, &r.stderr_bytes})
    if (stream->size() > o.max_output_bytes)
      throw OutputLimitError(output_limit_text(program, stream == &r.stdout_bytes, o.max_output_bytes));
}

std::string output_limit_text(const std::string& program, bool is_stdout, std::size_t limit) {
  return std::string(is_stdout ? "standard output" : "standard error") + " of " + program +
         " exceeded " + std::to_string(limit) + " bytes";
}

TextRunResult run_text(ProcessRunner& runner, const std::string& os_name,
                       const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult r = runner.run(argv, options);
  TextRunResult t;
  t.exit_code = r.exit_code;
  t.stdout_text = text::normalize_newlines(text::decode_default_strict(r.stdout_bytes, os_name));
  t.stderr_text = text::normalize_newlines(text::decode_default_strict(r.stderr_bytes, os_name));
  return t;
}

}  // namespace velarix
