#include "velarix_agent/tools/powershell.hpp"

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

std::vector<json> powershell_records(std::string_view output) {
  std::vector<json> records;
  if (text::strip(output).empty()) return records;
  json data = parse_json_message(output);
  if (data.is_object()) {
    records.push_back(std::move(data));
  } else if (data.is_array()) {
    records.reserve(data.size());
    for (auto& item : data) records.push_back(std::move(item));
  }
  return records;
}

std::vector<json> powershell_records(const TextRunResult& run) {
  if (run.exit_code != 0) return {};
  return powershell_records(run.stdout_text);
}

}  // namespace velarix::tools
