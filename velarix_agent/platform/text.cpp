/*
 * Converts byte strings in several encodings to UTF-8 and trims, counts, cuts and lower-cases
 * UTF-8 text by code point. Most functions decode with for_each_code_point, decide on whole code
 * points and write the result back through append_utf8. The code-page decoders map each byte
 * through a table instead, and the strict ones refuse the input as a whole rather than replace a
 * character. fs_decode and fs_encode are a pair: the first carries undecodable bytes through text
 * as surrogates, the second turns them back into bytes. No state is kept between calls.
 */
#include "velarix_agent/platform/text.hpp"

namespace velarix::text {

// Splits `cp` into six-bit groups behind a lead byte that gives the length: U+20AC becomes E2 82
// AC. Surrogates are encoded like any other three-byte value, and fs_decode depends on that.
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
  // The bytes themselves are compared: an invalid sequence comes back as EF BF BD and so differs,
  // while a U+FFFD already in the input comes back unchanged.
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
  // Counts code points, not bytes, so a character is never cut in half: the first 2 of "aéb" are
  // "aé", three bytes. The input is decoded to its end even after `n` is reached.
  for_each_code_point(utf8, [&](char32_t cp) {
    if (count++ < n) append_utf8(out, cp);
  });
  return out;
}

}  // namespace velarix::text

#include <algorithm>
#include <array>
#include <iterator>

#include "velarix_agent/errors.hpp"
#include "velarix_agent/platform/system_lookups.hpp"

namespace velarix::text {
namespace {

// Indexed by the byte minus 0x80, so byte 0x82 reads entry 2, U+00E9. The order of the entries is
// the mapping.
constexpr std::array<char16_t, 128> CP850_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2,
    0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4,
    0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD,
    0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, 0x00B0,
    0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

// 0x80..0x9F of Windows-1252; 0 marks the five bytes without a character.
constexpr std::array<char16_t, 32> CP1252_C1 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool is_space(char32_t c) { return is_white_space(c); }

struct LowerMapping {
  char32_t from, to;
};
// A zero in `to` is an empty slot that append_lower skips, so one code point can become up to
// three.
struct LowerExpansion {
  char32_t from;
  char32_t to[3];
};
struct CodePointRange {
  char32_t first, last;
};

#include "unicode_tables.inc"

// The table must be sorted and its ranges must not overlap. The search finds the first range that
// starts after `c`, so only the range before it can hold `c`; when there is none before it, `c`
// lies below the whole table.
template <std::size_t N>
bool in_ranges(const CodePointRange (&table)[N], char32_t c) {
  const CodePointRange* end = table + N;
  const CodePointRange* it =
      std::upper_bound(table, end, c, [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

bool is_cased(char32_t c) { return in_ranges(CASED, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(CASE_IGNORABLE, c); }

// Appends the full lower-case mapping of `c` (not U+03A3, whose form depends on its
// neighbours).
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // The expansions are looked up before the one-to-one mappings, so they win for a code point in
  // both tables. Both searches need tables sorted by `from`.
  const auto* special = std::lower_bound(
      std::begin(LOWER_SPECIAL), std::end(LOWER_SPECIAL), c,
      [](const LowerExpansion& m, char32_t v) { return m.from < v; });
  if (special != std::end(LOWER_SPECIAL) && special->from == c) {
    for (char32_t t : special->to)
      if (t != 0) append_utf8(out, t);
    return;
  }
  const auto* simple = std::lower_bound(
      std::begin(LOWER_SIMPLE), std::end(LOWER_SIMPLE), c,
      [](const LowerMapping& m, char32_t v) { return m.from < v; });
  // A code point without a mapping is written unchanged.
  append_utf8(out, simple != std::end(LOWER_SIMPLE) && simple->from == c ? simple->to : c);
}

}  // namespace

// Wider than the set trim_ascii uses: it also takes in 0x1C to 0x1F and the non-ASCII spaces.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string cp850_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(CP850_HIGH[b - 0x80]));
  return out;
}

std::optional<std::string> cp1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    char32_t cp = b;
    // Only 0x80 to 0x9F need the table; every other byte equals its code point. 0x80 gives U+20AC,
    // while 0x81 has no character and fails the whole input.
    if (b >= 0x80 && b < 0xA0) {
      cp = CP1252_C1[b - 0x80];
      if (cp == 0) return std::nullopt;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string normalize_newlines(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      out.push_back('\n');
      // Skips the line feed of a CR LF pair, so the pair yields one newline: "a\r\n\rb" becomes
      // "a\n\nb".
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      out.push_back(t[i]);
    }
  }
  return out;
}

std::string decode_default_strict(std::string_view bytes, const std::string& os_name) {
  if (os_name == "Windows") {
    // The system's ANSI code page: Windows-1252 by this file's table (the same on every
    // system), any other by the system's own converter.
    const unsigned cp = system_ansi_code_page();
    // Where there is no system converter, any code page but 1252 gives nullopt and therefore ends
    // in the ValueError below.
    auto s = cp == 1252 ? cp1252_to_utf8(bytes) : decode_code_page(bytes, cp);
    if (!s)
      throw ValueError("output is not valid text in the ANSI code page (cp" + std::to_string(cp) +
                       ")");
    return std::move(*s);
  }
  if (!is_valid_utf8(bytes)) throw ValueError("output is not valid UTF-8");
  return std::string(bytes);
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string strip(std::string_view s) {
  std::u32string cps;
  for_each_code_point(s, [&](char32_t c) { cps.push_back(c); });
  std::size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  // Having nothing to trim is not enough to return the input as it is: invalid bytes must still go
  // through the re-encoding below to become U+FFFD.
  if (b == 0 && e == cps.size() && is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
  return out;
}

// Returns 0 when no encoded surrogate starts at `i`, which no surrogate can equal. ED B2 80 gives
// 0xD000 | 0xC80 = U+DC80.
char32_t encoded_surrogate_at(std::string_view s, std::size_t i) {
  if (i + 3 > s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) return 0;
  return 0xD000 | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
}

std::string fs_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // Only bytes from 0x80 up get here, so the result lies in U+DC80 to U+DCFF: 0xFF becomes
    // U+DCFF, written ED B3 BF. Surrogates already encoded in the input are escaped byte by byte
    // too, which keeps the way back unambiguous.
    append_utf8(out, 0xDC00 + static_cast<unsigned char>(bytes[i]));
    ++i;
  }
  return out;
}

std::optional<std::string> fs_encode(std::string_view text) {
  // Every encoded surrogate starts with ED, so text without that byte has nothing to turn back.
  if (text.find('\xED') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t s = encoded_surrogate_at(text, i);
    if (s == 0) {
      out.push_back(text[i++]);
      continue;
    }
    // Other surrogates stand for no byte that fs_decode could have escaped, so the whole text is
    // refused.
    if (s < 0xDC80 || s > 0xDCFF) return std::nullopt;
    out.push_back(static_cast<char>(s - 0xDC00));
    i += 3;
  }
  return out;
}

// Length of the well-formed sequence at `i`, or 0 if it is malformed or cut short. `i` must be
// inside `s`, as the first byte is read unchecked.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len;
  // Limits for the second byte only. The lead bytes below narrow them to shut out overlong forms
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4); E0 80 80 thus gives 0.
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
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z');
  return in_ranges(ALNUM, c);
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    for (char ch : s) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return out;
  }
  // The sigma rule looks at neighbours on both sides, so the text is decoded into an array first.
  std::u32string cps;
  for_each_code_point(s, [&](char32_t c) { cps.push_back(c); });
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] != 0x3A3) {
      append_lower(out, cps[i]);
      continue;
    }
    // Capital sigma is the final form when a cased letter comes before it and none after
    // it, case-ignorable characters (apostrophes, combining marks) skipped on both sides.
    std::size_t j = i;
    while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
    // A sigma with no cased letter before it, such as one standing alone, takes the ordinary form
    // U+03C3; the last letter of "ΟΔΟΣ" becomes U+03C2.
    bool final_sigma = j > 0 && is_cased(cps[j - 1]);
    if (final_sigma) {
      std::size_t k = i + 1;
      while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
      final_sigma = k == cps.size() || !is_cased(cps[k]);
    }
    append_utf8(out, final_sigma ? 0x3C2 : 0x3C3);
  }
  return out;
}

}  // namespace velarix::text
