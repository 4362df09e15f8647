/*
 * Builds a loggable copy of a string in one pass, taking ASCII byte by byte and higher bytes as
 * whole UTF-8 sequences.
 */
#include "velarix_agent/log_text.hpp"

#include <cstdio>

#include "velarix_agent/platform/text.hpp"

namespace velarix {

namespace {

void hex_escape(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", value & 0xFF);
  out += buf;
}

}  // namespace

std::string log_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || b == 0x7F) {
        hex_escape(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const std::size_t len = text::utf8_length(s, i);
    if (len == 0) {
      // Only this one byte is escaped and skipped, so valid text right after a broken sequence is
      // still recognised.
      hex_escape(out, b);
      ++i;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    if (len == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // After C2 the second byte equals the code point, so U+0085 (C2 85) comes out as \x85.
      hex_escape(out, static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace velarix
