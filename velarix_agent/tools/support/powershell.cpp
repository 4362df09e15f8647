/*
 * Turns the JSON a PowerShell script prints into a list of records, and quotes values that go into
 * a script. Both overloads for a finished run check the exit status and then pass the text to the
 * overload that parses it.
 */
#include "velarix_agent/tools/support/powershell.hpp"

#include <stdexcept>

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

std::vector<json> powershell_records(std::string_view output) {
  std::vector<json> records;
  // Blank text is not valid JSON, so it has to be answered before the parser sees it.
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

std::string powershell_literal(std::string_view value) {
  std::string out = "'";
  std::size_t i = 0;
  while (i < value.size()) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      // The three bytes are copied twice as a unit, since doubling single bytes would break the
      // UTF-8.
      out.append(value.substr(i, 3));
      out.append(value.substr(i, 3));
      i += 3;
      continue;
    }
    out.push_back(value[i]);
    if (c == '\'') out.push_back('\'');
    ++i;
  }
  out.push_back('\'');
  return out;
}

std::vector<json> powershell_records(const TextRunResult& run) {
  if (run.exit_code != 0) return {};
  return powershell_records(run.stdout_text);
}

std::vector<json> powershell_records_expected(const TextRunResult& run) {
  // A run with a nonzero exit status does not raise here; it falls through and gives no records.
  if (run.exit_code == 0 && text::strip(run.stdout_text).empty())
    throw std::runtime_error("PowerShell printed nothing");
  return powershell_records(run);
}

}  // namespace velarix::tools
