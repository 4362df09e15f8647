#pragma once
// The pieces both process runners share: the time-out text and the collector that keeps one
// output stream as the run's options ask. For the runners' own use only.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "velarix_agent/platform/output_capture.hpp"
#include "velarix_agent/platform/process.hpp"

namespace velarix::runner {

inline std::string timeout_text(std::chrono::milliseconds t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "timed out after %.3g seconds", t.count() / 1000.0);
  return buf;
}

// One output stream as the options want it kept: the raw bytes up to the limit, or the
// bounded command text. Either way every byte is read, so the child never blocks.
class StreamCollector {
 public:
  StreamCollector(const RunOptions& o, bool is_stdout) : o_(o), is_stdout_(is_stdout) {
    if (o.capture == CaptureMode::command_text) text_.emplace();
  }
  void write(const char* p, std::size_t n) {
    if (text_) {
      text_->append(std::string_view(p, n));
    } else if (!over_) {
      if (bytes_.size() + n > o_.max_output_bytes) {
        over_ = true;
        std::string().swap(bytes_);
      } else {
        bytes_.append(p, n);
      }
    }
  }
  // Into the result; OutputLimitError when the bytes went over the limit.
  void finish(RunResult& r, const std::string& program) {
    if (over_) throw OutputLimitError(output_limit_text(program, is_stdout_, o_.max_output_bytes));
    if (text_)
      (is_stdout_ ? r.stdout_text : r.stderr_text) = text_->finish();
    else
      (is_stdout_ ? r.stdout_bytes : r.stderr_bytes) = std::move(bytes_);
  }

 private:
  const RunOptions& o_;
  bool is_stdout_;
  bool over_ = false;
  std::string bytes_;
  std::optional<CommandOutputCapture> text_;
};

}  // namespace velarix::runner
