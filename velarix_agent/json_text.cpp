#include "velarix_agent/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(HEX[(v >> 12) & 0xF]);
  out.push_back(HEX[(v >> 8) & 0xF]);
  out.push_back(HEX[(v >> 4) & 0xF]);
  out.push_back(HEX[v & 0xF]);
}

// The bytes written as they stand: printable ASCII other than the quote and the backslash.
constexpr auto PLAIN_BYTES = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool is_plain(char c) { return PLAIN_BYTES[static_cast<unsigned char>(c)]; }

bool all_plain(std::string_view s) {
  for (const char c : s)
    if (!is_plain(c)) return false;
  return true;
}

// `"name": ` before a member's value. A short plain name (every key the agent writes) goes
// in with one append.
void append_member_name(std::string& out, std::string_view name) {
  char buf[64];
  if (name.size() > sizeof buf - 4 || !all_plain(name)) {
    append_json_string(out, name);
    out += ": ";
    return;
  }
  buf[0] = '"';
  std::memcpy(buf + 1, name.data(), name.size());
  std::memcpy(buf + 1 + name.size(), "\": ", 3);
  out.append(buf, name.size() + 4);
}

template <typename T>
void append_integer(std::string& out, T v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A finite double's shortest round-trip digits: `digits` without a point or trailing
// zeros, the first of them worth 10^exp10.
struct Decimal {
  char digits[24];
  std::size_t size = 0;
  int exp10 = 0;
};

// The figures the agent sends are mostly rounded to a few decimals: for a positive value
// that is some n / 10^k with n below 10^15 and k up to 6, n's digits are found by
// arithmetic, without to_chars's general search. n / 10^k is computed as the nearest double
// to the quotient (both exact doubles), which is what reading its digits gives; and a
// double is the reading of only one decimal of at most 15 significant digits, so n's
// digits at the smallest such k are the shortest ones. (A candidate n is only a guess: the
// division decides.)
bool short_decimal(double value, Decimal& d) {
  static constexpr double POW10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  for (int k = 0; k < 7; ++k) {
    const double scaled = value * POW10[k];
    if (!(scaled < 1e15)) return false;
    // Below 2^52 adding a half is exact: this rounds to the nearest whole number.
    const auto n = static_cast<std::uint64_t>(scaled + 0.5);
    if (static_cast<double>(n) / POW10[k] != value) continue;
    d.size = static_cast<std::size_t>(std::to_chars(d.digits, d.digits + sizeof d.digits, n).ptr -
                                      d.digits);
    d.exp10 = static_cast<int>(d.size) - 1 - k;
    while (d.size > 1 && d.digits[d.size - 1] == '0') --d.size;
    return true;
  }
  return false;
}

// The digits of to_chars's shortest scientific form ("1.2345e+06") of a positive value.
Decimal scientific_decimal(double value) {
  char buf[64];
  const char* const end =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  Decimal d;
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.size++] = *p;
  // The exponent: "e", a sign, two or three digits.
  const bool negative = p + 1 < end && p[1] == '-';
  int e = 0;
  std::from_chars(p + 2, end, e);
  d.exp10 = negative ? -e : e;
  return d;
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  Decimal d;
  if (value == 0) {
    d.digits[0] = '0';
    d.size = 1;
  } else if (!short_decimal(value, d)) {
    d = scientific_decimal(value);
  }
  const std::string_view digits(d.digits, d.size);
  const int exp10 = d.exp10;
  // As Python's repr: positional from 1e-4 up to 1e16, with at least one digit after the point.
  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exp10) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent with its sign and at least two digits.
  out += exp10 < 0 ? "e-" : "e+";
  const int magnitude = exp10 < 0 ? -exp10 : exp10;
  if (magnitude < 10) out.push_back('0');
  append_integer(out, magnitude);
}

// A value that is not a non-empty array or object.
void write_leaf(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      append_integer(out, v.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      append_integer(out, v.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      append_float(out, v.get<double>());
      return;
    case json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::array:
      out += "[]";
      return;
    case json::value_t::object:
      out += "{}";
      return;
    case json::value_t::binary:
      if (auto digits = big_integer_digits(v)) {  // an integer beyond 64 bits, as read
        out += *digits;
        return;
      }
      out += "null";
      return;
    case json::value_t::discarded:
      out += "null";
      return;
  }
}

// The frames of the containers being written, innermost last. Messages nest a few levels:
// their frames stay here, and only deeper ones (an incoming value may nest thousands of
// levels) go to the heap.
template <class T, std::size_t N>
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& back() { return size_ <= N ? local_[size_ - 1] : deeper_.back(); }
  void push(const T& frame) {
    if (size_ < N)
      local_[size_] = frame;
    else
      deeper_.push_back(frame);
    ++size_;
  }
  void pop() {
    if (size_ > N) deeper_.pop_back();
    --size_;
  }

 private:
  T local_[N];
  std::vector<T> deeper_;
  std::size_t size_ = 0;
};

bool is_open_container(const json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

// Iterative, so a value nested as deep as the parser allows (incoming messages go up to
// 1 MiB) cannot exhaust the stack.
void write(std::string& out, const json& root, int indent) {
  if (!is_open_container(root)) {
    write_leaf(out, root);
    return;
  }
  const std::string_view item_sep = indent < 0 ? ", " : ",";
  auto newline = [&](std::size_t level) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * level, ' ');
  };
  struct Frame {
    const json* value;
    json::const_iterator next;
  };
  FrameStack<Frame, 4> stack;
  stack.push({&root, root.cbegin()});
  out.push_back(root.is_object() ? '{' : '[');
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::size_t level = stack.size();  // nesting level of the members of `top`
    if (top.next == top.value->cend()) {
      newline(level - 1);
      out.push_back(top.value->is_object() ? '}' : ']');
      stack.pop();
      continue;
    }
    if (top.next != top.value->cbegin()) out += item_sep;
    newline(level);
    if (top.value->is_object()) {
      append_member_name(out, top.next.key());
    }
    const json& item = top.next.value();
    ++top.next;
    if (is_open_container(item)) {
      out.push_back(item.is_object() ? '{' : '[');
      stack.push({&item, item.cbegin()});  // `top` is not used after this
    } else {
      write_leaf(out, item);
    }
  }
}

}  // namespace

namespace {

void append_escaped_chars(std::string& out, std::string_view utf8) {
  text::for_each_code_point(utf8, [&](char32_t cp) {
    switch (cp) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      default:
        break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  });
}

// Runs of plain bytes are copied whole; what lies between them is decoded and escaped. A
// run never splits a UTF-8 sequence (its continuation bytes are never plain), and an invalid
// sequence cut short by a plain byte is replaced as it would be at the end of the text.
void append_json_chars(std::string& out, std::string_view utf8) {
  const char* p = utf8.data();
  const char* const end = p + utf8.size();
  while (p != end) {
    const char* q = p;
    while (q != end && is_plain(*q)) ++q;
    out.append(p, q);
    p = q;
    while (q != end && !is_plain(*q)) ++q;
    if (q != p) append_escaped_chars(out, std::string_view(p, static_cast<std::size_t>(q - p)));
    p = q;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
  // Most values are printable ASCII throughout: copied whole.
  if (all_plain(utf8)) {
    out += '"';
    out += utf8;
    out += '"';
    return;
  }
  out.push_back('"');
  // A file name's undecodable byte, carried as a lone surrogate U+DC80..U+DCFF
  // (text::fs_decode), is written as its escape, as Python writes one; other invalid bytes
  // become U+FFFD.
  std::size_t from = 0;
  for (std::size_t i = utf8.find('\xED'); i != std::string_view::npos; i = utf8.find('\xED', i)) {
    const char32_t s = text::encoded_surrogate_at(utf8, i);
    if (s < 0xDC80 || s > 0xDCFF) {
      ++i;
      continue;
    }
    append_json_chars(out, utf8.substr(from, i - from));
    append_u_escape(out, static_cast<unsigned>(s));
    i += 3;
    from = i;
  }
  append_json_chars(out, utf8.substr(from));
  out.push_back('"');
}

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

std::string json_text(const json& value) {
  std::string out;
  out.reserve(256);  // a heartbeat or a short reply at one allocation
  write(out, value, -1);
  return out;
}

std::string json_text_indented(const json& value, int indent) {
  std::string out;
  write(out, value, indent);
  return out;
}

}  // namespace velarix
