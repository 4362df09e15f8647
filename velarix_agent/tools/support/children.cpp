#include "velarix_agent/tools/support/children.hpp"

#include <stdexcept>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/base.hpp"

namespace velarix::tools::support {

TextRunResult run_child(const Host& host, const std::vector<std::string>& argv, int timeout_seconds,
                        std::optional<std::string> input) {
  RunOptions o;
  o.timeout = std::chrono::seconds(timeout_seconds);
  o.creation_flags = NO_WINDOW(host);
  o.input = std::move(input);
  return run_text(*host.runner, host.os_name, argv, o);
}

TextRunResult run_child_lossy(const Host& host, const std::vector<std::string>& argv,
                              int timeout_seconds) {
  RunOptions o;
  o.timeout = std::chrono::seconds(timeout_seconds);
  o.creation_flags = NO_WINDOW(host);
  const RunResult r = host.runner->run(argv, o);
  TextRunResult t;
  t.exit_code = r.exit_code;
  t.stdout_text = text::normalize_newlines(text::utf8_replace(r.stdout_bytes));
  t.stderr_text = text::normalize_newlines(text::utf8_replace(r.stderr_bytes));
  return t;
}

std::vector<std::string> powershell_argv(const std::string& script, bool no_profile) {
  if (no_profile) return {"powershell", "-NoProfile", "-Command", script};
  return {"powershell", "-Command", script};
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    auto j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    lines.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

json member_or_empty(const json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? json("") : *it;
}

std::string string_member(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool name_passes(const std::string& name, const std::string& filter) {
  return filter.empty() || text::to_lower(name).find(filter) != std::string::npos;
}

void require_objects(const std::vector<json>& records) {
  for (const auto& r : records)
    if (!r.is_object()) throw std::runtime_error("a record is not an object");
}

}  // namespace velarix::tools::support
