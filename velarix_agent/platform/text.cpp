#include "velarix_agent/platform/text.hpp"

namespace velarix::text {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  // A replacement character in the input is fine; only produced ones count as failures,
  // so compare the decoded length against a re-encoding.
  std::string round;
  round.reserve(bytes.size());
  for_each_code_point(bytes, [&](char32_t cp) { append_utf8(round, cp); });
  return round == bytes;
}

std::string utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

std::size_t code_point_count(std::string_view bytes) {
  std::size_t n = 0;
  for_each_code_point(bytes, [&](char32_t) { ++n; });
  return n;
}

std::string first_chars(std::string_view utf8, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for_each_code_point(utf8, [&](char32_t cp) {
    if (count++ < n) append_utf8(out, cp);
  });
  return out;
}

}  // namespace velarix::text
