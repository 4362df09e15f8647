// The JSON text writer against a parse round trip: whatever nlohmann parses, json_text
// (one-line and indented) writes as pure ASCII that parses back to an equal value. Raw
// bytes written as a JSON string come back as their replacement-decoded text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/text.hpp"

using velarix::json;

namespace {

void check_ascii(const std::string& out) {
  for (unsigned char c : out)
    if (c >= 0x80) std::abort();
}

// Equality that treats NaN as equal to itself (the writer emits NaN, the parser with
// allow_nan does not exist in nlohmann, so NaN never reaches here from a parse).
void check_round_trip(const json& value, const std::string& out) {
  check_ascii(out);
  json back = json::parse(out);  // throws on text that does not parse: a crash
  if (back != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string quoted;
  velarix::append_json_string(quoted, bytes);
  check_ascii(quoted);
  if (json::parse(quoted).get<std::string>() != velarix::text::utf8_replace(bytes)) std::abort();

  json value = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  check_round_trip(value, velarix::json_text(value));
  check_round_trip(value, velarix::json_text_indented(value, 2));
  return 0;
}
