#include "velarix_agent/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
      out += std::to_string(v.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      out += format_float(v.get<double>());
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
  std::vector<Frame> stack;
  stack.push_back({&root, root.cbegin()});
  out.push_back(root.is_object() ? '{' : '[');
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::size_t level = stack.size();  // nesting level of the members of `top`
    if (top.next == top.value->cend()) {
      newline(level - 1);
      out.push_back(top.value->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (top.next != top.value->cbegin()) out += item_sep;
    newline(level);
    if (top.value->is_object()) {
      append_json_string(out, top.next.key());
      out += ": ";
    }
    const json& item = top.next.value();
    ++top.next;
    if (is_open_container(item)) {
      out.push_back(item.is_object() ? '{' : '[');
      stack.push_back({&item, item.cbegin()});  // `top` is not used after this
    } else {
      write_leaf(out, item);
    }
  }
}

}  // namespace

namespace {

// A byte written as it stands: printable ASCII other than the quote and the backslash.
bool is_plain(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void append_escaped_chars(std::string& out, std::string_view utf8) {
  text::for_each_code_point(utf8, [&](char32_t cp) {
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      default: break;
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
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+06": split sign, digits and exponent.
  std::string sign;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  const auto e_at = sci.find('e');
  std::string mantissa = sci.substr(pos, e_at - pos);
  const int exp10 = std::atoi(sci.c_str() + e_at + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  if (exp10 >= -4 && exp10 < 16) {
    std::string out = sign;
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
    return out;
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  out += ebuf;
  return out;
}

std::string json_text(const json& value) {
  std::string out;
  write(out, value, -1);
  return out;
}

std::string json_text_indented(const json& value, int indent) {
  std::string out;
  write(out, value, indent);
  return out;
}

}  // namespace velarix
