// The JSON text writer against a parse round trip: whatever nlohmann parses, json_text
// (one-line and indented) writes as pure ASCII that parses back to an equal value. Raw
// bytes written as a JSON string come back, through the agent's own reader, as their
// replacement-decoded text, except that a file name's undecodable byte (carried as an
// encoded lone surrogate U+DC80..U+DCFF) comes back as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velarix_agent/json_read.hpp"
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

// What a JSON string written from raw bytes reads back as: each encoded surrogate
// U+DC80..U+DCFF kept, the bytes between them replacement-decoded.
std::string read_back_of(std::string_view bytes) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const char32_t s = velarix::text::encoded_surrogate_at(bytes, i);
    if (s < 0xDC80 || s > 0xDCFF) {
      ++i;
      continue;
    }
    out += velarix::text::utf8_replace(bytes.substr(from, i - from));
    out.append(bytes.substr(i, 3));
    i += 3;
    from = i;
  }
  return out + velarix::text::utf8_replace(bytes.substr(from));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string quoted;
  velarix::append_json_string(quoted, bytes);
  check_ascii(quoted);
  // nlohmann refuses the lone surrogate escapes; the agent's reader (as the server's) takes them.
  if (velarix::parse_json_message(quoted).get<std::string>() != read_back_of(bytes)) std::abort();

  json value = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  check_round_trip(value, velarix::json_text(value));
  check_round_trip(value, velarix::json_text_indented(value, 2));
  return 0;
}
