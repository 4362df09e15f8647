#include "velarix_agent/platform/process.hpp"

#include <cmath>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix {

std::chrono::milliseconds seconds_to_timeout(double seconds) {
  if (std::isnan(seconds)) return std::chrono::milliseconds(0);
  // A day is far beyond any time-out the agent uses; larger values would overflow.
  seconds = std::min(seconds, 86400.0);
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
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

TextRunResult run_text(const std::vector<std::string>& argv, double timeout_seconds) {
  Host& h = host();
  RunOptions o;
  o.timeout = seconds_to_timeout(timeout_seconds);
  o.creation_flags = h.os_name == "Windows" ? CREATE_NO_WINDOW_FLAG : 0;
  return run_text(*h.runner, h.os_name, argv, o);
}

}  // namespace velarix
