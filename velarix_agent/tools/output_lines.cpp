/*
 * Cuts command output and similar text into lines, fields and words, and cleans byte strings that
 * are not valid UTF-8. The functions hold no state and return copies, so results outlive the text
 * passed in.
 */
#include "velarix_agent/tools/output_lines.hpp"

#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

namespace {
// Tests the characters directly, so the locale has no influence and bytes above 0x7F never count
// as blanks.
bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::vector<std::string> output_lines(std::string_view text) {
  const std::string t = text::normalize_newlines(text);
  std::vector<std::string> out = split_on(t, "\n");
  // Drops just the piece after a final newline: "a\n\n" still gives "a" and an empty line.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::string> split_white(std::string_view s, std::size_t max_fields) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && ascii_space(s[i])) ++i;
    if (i >= s.size()) break;
    // The last allowed field takes the rest, inner blanks included: "a b  c" with 2 fields gives
    // "a" and "b  c". 0 means no limit.
    if (max_fields && out.size() + 1 == max_fields) {
      std::size_t end = s.size();
      while (end > i && ascii_space(s[end - 1])) --end;
      out.emplace_back(s.substr(i, end - i));
      break;
    }
    std::size_t j = i;
    while (j < s.size() && !ascii_space(s[j])) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    const auto j = s.find(sep, i);
    if (j == std::string_view::npos) break;
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
  out.emplace_back(s.substr(i));
  return out;
}

std::string utf8_drop_invalid(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte, narrowed below to shut out overlong forms, surrogates and values
    // above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      ++i;  // never starts a character
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k, ++j) {
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (j >= n || p[j] < l || p[j] > h) {
        ok = false;
        break;
      }
    }
    if (ok) out.append(bytes.substr(i, len));
    // E2 82 41 loses its first two bytes and keeps the "A".
    i = j;  // a broken sequence is dropped; the byte that broke it starts the next one
  }
  return out;
}

// `word` must be lower case; it matches whole runs of letters and digits only.
bool has_word(std::string_view text, std::string_view word) {
  const std::string lower = text::to_lower(text);
  bool found = false;
  std::string current;
  auto end_word = [&] {
    if (current == word) found = true;
    current.clear();
  };
  text::for_each_code_point(lower, [&](char32_t cp) {
    if (text::is_alnum(cp))
      text::append_utf8(current, cp);
    else
      end_word();
  });
  // Closes a word that runs to the end of the text.
  end_word();
  return found;
}

}  // namespace velarix::tools
