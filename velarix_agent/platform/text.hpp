#pragma once
// Text decoding helpers shared by the agent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velarix::text {

// Calls fn(code_point) for each character of `bytes` read as UTF-8; every maximal invalid
// subsequence yields one U+FFFD.
template <typename Fn>
void for_each_code_point(std::string_view bytes, Fn&& fn);

// Strict UTF-8 check (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII), 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i);

// UTF-8 with undecodable bytes replaced: one U+FFFD per maximal invalid subsequence.
std::string utf8_replace(std::string_view bytes);

// Number of characters (code points) in `bytes` read as UTF-8 with replacement.
std::size_t code_point_count(std::string_view bytes);

// The first `n` characters of a UTF-8 text (with replacement of invalid bytes).
std::string first_chars(std::string_view utf8, std::size_t n);

void append_utf8(std::string& out, char32_t cp);

// IBM code page 850 (the OEM code page of Western Windows consoles) to UTF-8. Every byte
// has a character, so this never fails.
std::string cp850_to_utf8(std::string_view bytes);

// Windows-1252 to UTF-8; empty when a byte has no character (0x81, 0x8D, 0x8F, 0x90, 0x9D).
std::optional<std::string> cp1252_to_utf8(std::string_view bytes);

// File names as text, the way the server names them: a name's bytes that are not UTF-8 are
// each carried as the lone surrogate U+DC00 + byte (U+DC80..U+DCFF, stored as its three
// generalised UTF-8 bytes), which the JSON text writes as "\udcXX" and the reader takes back.
// fs_decode: bytes -> such text (every name has one). fs_encode: back to the bytes; nullopt
// for a text holding another lone surrogate, which names no file.
std::string fs_decode(std::string_view bytes);
std::optional<std::string> fs_encode(std::string_view text);
// The code point of the encoded surrogate at s[i] (0xED 0xA0..0xBF 0x80..0xBF), or 0.
char32_t encoded_surrogate_at(std::string_view s, std::size_t i);

// "\r\n" and lone "\r" become "\n".
std::string normalize_newlines(std::string_view text);

// Strict decoding in the system's default encoding of `os_name`: UTF-8, or the ANSI code
// page on "Windows" (system_lookups.hpp). Bytes that do not decode raise ValueError.
std::string decode_default_strict(std::string_view bytes, const std::string& os_name);

// Leading and trailing white space removed (ASCII white space and the Unicode spaces).
std::string strip(std::string_view utf8);

// Leading and trailing ASCII white space (space, \t, \n, \v, \f, \r) removed, byte by
// byte: for machine-written text such as /proc and /sys files. A view into `s`.
std::string_view trim_ascii(std::string_view s);

// The white space that strip() removes (what Python's str.isspace() accepts).
bool is_white_space(char32_t c);

// Lower-cased as Python's str.lower() does it: every character's full lower-case mapping
// (U+0130 becomes "i" and a combining dot, the Kelvin sign "k"); invalid UTF-8 is replaced.
std::string to_lower(std::string_view utf8);

// Python's str.isalnum() for one character: a letter (categories Lu, Ll, Lt, Lm, Lo) or a
// character with a numeric value (Nd, Nl, No and the numeric Han characters).
bool is_alnum(char32_t c);

// ---- implementation of the template ----
template <typename Fn>
void for_each_code_point(std::string_view s, Fn&& fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      fn(static_cast<char32_t>(b));
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      fn(static_cast<char32_t>(0xFFFD));
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      unsigned char c = j < n ? p[j] : 0;
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (j >= n || c < l || c > h) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      fn(cp);
      i = j;
    } else {
      fn(static_cast<char32_t>(0xFFFD));
      i = j;  // the byte that broke the sequence starts the next one
    }
  }
}

}  // namespace velarix::text
