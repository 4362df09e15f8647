#include "velarix_agent/numbers.hpp"

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace velarix {

namespace {

// round_to without going through text, for up to three decimals and a result below 2^53
// hundredths (or tenths, thousandths): the figures the agent reports, several a heartbeat.
// |value| is m * 2^e exactly; m * 10^decimals (below 2^63) shifted right by -e and rounded
// half to even is the rounded figure q in units of 10^-decimals. q and 10^decimals are
// exact doubles, so their quotient is the double nearest q * 10^-decimals: what reading
// back the digits of to_chars gives.
std::optional<double> round_in_integers(double value, int decimals) {
  static constexpr std::uint64_t POW10[] = {1, 10, 100, 1000};
  if (decimals < 0 || decimals > 3) return std::nullopt;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased_exp = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int e = -1074;  // subnormals
  if (biased_exp != 0) {
    m |= std::uint64_t{1} << 52;
    e = biased_exp - 1075;
  }
  if (e >= 0) return value;  // a whole number
  const std::uint64_t scaled = m * POW10[decimals];
  const int shift = -e;
  std::uint64_t q = 0;  // from a shift of 64 on, scaled is below half a unit
  if (shift < 64) {
    q = scaled >> shift;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  if (q >= (std::uint64_t{1} << 53)) return std::nullopt;
  return std::copysign(static_cast<double>(q) / static_cast<double>(POW10[decimals]), value);
}

}  // namespace

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  if (auto r = round_in_integers(value, decimals)) return *r;
  // to_chars(fixed, n) rounds the exact binary value correctly; parse the digits back.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return value;
  double out = value;
  std::from_chars(buf, res.ptr, out);
  return out;
}

std::optional<std::int64_t> parse_int_text(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view s = text.substr(b, e - b);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

}  // namespace velarix
