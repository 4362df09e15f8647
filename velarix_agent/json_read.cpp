/*
 * Turns JSON text into the agent's ordered value in one forward pass, by recursive descent over a
 * shared cursor. The first character of a value selects the routine that reads it, each routine
 * leaves the cursor just past what it consumed, and a syntax error throws with the current
 * position. Integers that do not fit 64 bits are kept exactly, as digit text in a tagged binary
 * value that can be turned back into digits. A separate matcher recognises a fixed one-member
 * object without building a value.
 */
#include "velarix_agent/json_read.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "velarix_agent/platform/text.hpp"

namespace velarix {

// JSON text has no binary type, so the tagged value cannot be confused with a parsed string. A
// minus sign is kept as part of the text.
json big_integer(std::string_view digits) {
  return json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()),
                      static_cast<std::uint8_t>(BIG_INTEGER_SUBTYPE));
}

std::optional<std::string> big_integer_digits(const json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& b = value.get_binary();
  // The subtype is checked so that other binary data is not taken for a number.
  if (!b.has_subtype() || b.subtype() != BIG_INTEGER_SUBTYPE) return std::nullopt;
  return std::string(b.begin(), b.end());
}

namespace {

// Good for one document, since the cursor is not reset. Throughout, pos_ stays at or below the
// size of the text, which the substr calls rely on.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  json document() {
    json v = value(0);
    skip_ws();
    // Only whitespace may follow the value, so "1 2" fails here.
    if (pos_ != s_.size()) fail("extra data");
    return v;
  }

 private:
  // The position is a zero-based byte offset of the cursor, which may already be past the
  // offending character: a bad escape letter is reported one byte after it.
  [[noreturn]] void fail(const char* what) const {
    throw JsonSyntaxError(std::string(what) + " at position " + std::to_string(pos_));
  }
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // substr is clamped at the end of the text, so a cut-off word compares unequal. What follows the
  // word is left to the caller: in "truex" the x is then rejected as extra data.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  json value(int depth) {
    skip_ws();
    if (pos_ >= s_.size()) fail("expecting value");
    const char c = s_[pos_];
    switch (c) {
      case '{':
      case '[':
        // depth counts the containers already open, so exactly MAX_JSON_NESTING levels are
        // accepted and the next one throws. This bounds the recursion, and with it the stack used
        // by hostile or broken input.
        if (depth >= MAX_JSON_NESTING) throw JsonTooDeep();
        return c == '{' ? object(depth + 1) : array(depth + 1);
      case '"':
        return json(string());
      case 't':
        if (literal("true")) return json(true);
        break;
      case 'f':
        if (literal("false")) return json(false);
        break;
      case 'n':
        if (literal("null")) return json(nullptr);
        break;
      // NaN and the two infinities are not standard JSON but are accepted here as doubles.
      case 'N':
        if (literal("NaN")) return json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (literal("Infinity")) return json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        // Tried before number(), which requires a digit after the minus sign.
        if (literal("-Infinity")) return json(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
        break;
    }
    fail("expecting value");
  }

  json object(int depth) {
    ++pos_;  // '{'
    json obj = json::object();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skip_ws();
      // This also rejects a trailing comma: in {"a":1,} the loop comes back here and finds the
      // brace.
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("expecting property name");
      std::string key = string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("expecting ':'");
      ++pos_;
      // A repeated key replaces the value but keeps its first place: {"a":1,"b":2,"a":3} gives a
      // as 3, then b as 2.
      obj[std::move(key)] = value(depth);
      skip_ws();
      if (pos_ >= s_.size()) fail("expecting ',' or '}'");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      fail("expecting ',' or '}'");
    }
  }

  json array(int depth) {
    ++pos_;  // '['
    json arr = json::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      // After a comma another value is required, so [1,] fails inside value() on the bracket.
      arr.push_back(value(depth));
      skip_ws();
      if (pos_ >= s_.size()) fail("expecting ',' or ']'");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      fail("expecting ',' or ']'");
    }
  }

  json number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) fail("expecting value");
    // A leading zero stands alone: "012" is read as 0, and the remaining "12" is then rejected by
    // whoever called.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      fail("expecting value");
    }
    bool is_float = false;
    // A fraction or exponent that is not complete ends the number before it, as the
    // reference reader does ("1." and "1e" are then extra data).
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      is_float = true;
      pos_ += 2;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // A separate look-ahead index: pos_ moves only once an exponent digit is seen, so in "1e+"
      // it stays on the e.
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        is_float = true;
        while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
        pos_ = p;
      }
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    // The spelling decides the type: 1.0 and 1e2 become doubles although their values are whole.
    if (is_float) {
      const std::string copy(text);  // strtod: overflow gives +-inf, underflow 0 or subnormal
      return json(std::strtod(copy.c_str(), nullptr));
    }
    if (text[0] == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return json(v);
    } else {
      // Values up to 9223372036854775807 are stored as signed, the same type as negative ones.
      // 9223372036854775808 stays unsigned, and 18446744073709551616 overflows from_chars and
      // falls through to big_integer.
      std::uint64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return json(static_cast<std::int64_t>(v));
        return json(v);
      }
    }
    return big_integer(text);
  }

  // Reads exactly four hexadecimal digits of either case, shifting in four bits for each, and
  // leaves the cursor after them: 00E9 gives 233.
  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fail("invalid \\uXXXX escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("invalid \\uXXXX escape");
    }
    return v;
  }

  static void put_utf8(std::string& out, char32_t cp) { text::append_utf8(out, cp); }

  // One UTF-8 sequence starting at pos_, copied to out; invalid UTF-8 is not JSON text.
  void utf8_sequence(std::string& out) {
    // Lead bytes 80 to C1 and F5 to FF match no branch: they are continuation bytes, overlong
    // two-byte forms or values beyond Unicode.
    const auto b0 = static_cast<unsigned char>(s_[pos_]);
    int len;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF)
      len = 2, cp = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
      len = 3, cp = b0 & 0x0F;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
      len = 4, cp = b0 & 0x07;
    else
      fail("invalid UTF-8");
    if (pos_ + static_cast<std::size_t>(len) > s_.size()) fail("invalid UTF-8");
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (int i = 1; i < len; ++i) {
      const auto b = static_cast<unsigned char>(s_[pos_ + static_cast<std::size_t>(i)]);
      if ((b & 0xC0) != 0x80) fail("invalid UTF-8");
      cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms such as E0 80 80, encoded surrogates or
    // values above 10FFFF, so the decoded value is checked as well.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      fail("invalid UTF-8");
    out.append(s_.substr(pos_, static_cast<std::size_t>(len)));
    pos_ += static_cast<std::size_t>(len);
  }

  std::string string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // A raw tab or line break inside a string must be written as an escape; byte 7F is accepted.
      if (c < 0x20) fail("invalid control character in string");
      if (c >= 0x80) {
        utf8_sequence(out);
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) fail("unterminated string");
      // Consumes the escape letter, so each case below starts with the cursor just after it.
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // a high surrogate must be followed by a low one: lone halves cannot be UTF-8
            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              fail("lone surrogate escape");
            pos_ += 2;
            const char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            // A file name's undecodable byte, as the agent's own results write it: kept as
            // the surrogate's generalised UTF-8 bytes (text::fs_encode gives the byte back).
            text::append_utf8(out, cp);
            // Leaves the switch, so the code point is not appended a second time below.
            break;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone surrogate escape");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  // A view, not a copy: the text must stay alive while the reader runs. The strings in the result
  // are copies.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

json parse_json_message(std::string_view text) { return Reader(text).document(); }

// Compares raw bytes without decoding escapes, so a name or value spelled with an escape does not
// match even if it would parse to the same text. Whitespace between tokens is allowed: for "a" and
// "b", { "a" : "b" } matches, while a second member makes it false.
bool is_single_member_object(std::string_view text, std::string_view name, std::string_view value) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  const auto take = [&](char c) {
    skip_space();
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  const auto take_string = [&](std::string_view s) {
    if (!take('"') || text.substr(i, s.size()) != s) return false;
    i += s.size();
    // The closing quote must follow at once, so a longer string that starts with s is refused.
    return i < text.size() && text[i++] == '"';
  };
  if (!take('{') || !take_string(name) || !take(':') || !take_string(value) || !take('}'))
    return false;
  skip_space();
  return i == text.size();
}

}  // namespace velarix
