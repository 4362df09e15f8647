// The bounded command-output capture against the full-collection algorithm: collect all
// bytes, decode (strict UTF-8, else code page 850), strip, cap to N characters with the
// "(truncated, <total> total chars)" suffix. The input's first byte chooses the cap and the
// sizes of the pieces the stream arrives in.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velarix_agent/platform/output_capture.hpp"
#include "velarix_agent/platform/text.hpp"

namespace {

std::string full_collection(std::string_view bytes, std::size_t max_chars) {
  if (bytes.empty()) return "";
  namespace text = velarix::text;
  const std::string decoded =
      text::is_valid_utf8(bytes) ? std::string(bytes) : text::cp850_to_utf8(bytes);
  const std::string t = text::strip(decoded);
  const std::size_t n = text::code_point_count(t);
  if (n <= max_chars) return t;
  return text::first_chars(t, max_chars) + "\n... (truncated, " + std::to_string(n) +
         " total chars)";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t max_chars = 1 + (control & 0x0F);  // small caps reach the truncation
  const std::size_t piece = 1 + (control >> 4);       // 1..16 bytes per read
  velarix::CommandOutputCapture capture(max_chars);
  for (std::size_t i = 0; i < bytes.size(); i += piece) capture.append(bytes.substr(i, piece));
  if (capture.finish() != full_collection(bytes, max_chars)) std::abort();
  return 0;
}
