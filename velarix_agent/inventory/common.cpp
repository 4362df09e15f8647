/*
 * Converts collected values between doubles, JSON, text and file bytes. Numbers become JSON
 * integers where they fit, and input that cannot be parsed or read gives nullopt instead of an
 * exception.
 */
#include "velarix_agent/inventory/common.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

// The bound stays just under 2^63 (about 9.223e18), since casting a double outside the int64 range
// is undefined behaviour.
static bool fits_int64(double r) { return r >= -9.2e18 && r <= 9.2e18; }

// 2.5 gives 2 and 3.5 gives 4; NaN, infinities and huge values stay floating-point.
json round_whole(double x) {
  double r = std::nearbyint(x);  // the default rounding mode: ties to even
  if (std::isfinite(r) && fits_int64(r)) return static_cast<std::int64_t>(r);
  return r;
}

// Cuts towards zero: -2.7 gives -2.
json truncate_whole(double x) {
  double r = std::trunc(x);
  if (std::isfinite(r) && fits_int64(r)) return static_cast<std::int64_t>(r);
  return r;
}

// Null and booleans are spelled as Python prints them, not as JSON does.
std::string text_form(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "None";
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: return format_float(v.get<double>());
    default: return json_text(v);
  }
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<double> parse_float(std::string_view text) {
  const std::string stripped = text::strip(text);
  std::string_view s = stripped;
  // from_chars accepts a leading minus but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  // from_chars also takes "inf" and "nan"; a reading must be an ordinary number.
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed: "12kB" stops at the k and is rejected, and "1e999" fails as
  // out of range.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// The reason for a failed read is dropped; callers see just nullopt.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  auto r = file::read_capped(path, max_bytes);
  if (!r.ok()) return std::nullopt;
  return std::move(r.data);
}

}  // namespace velarix::inventory
