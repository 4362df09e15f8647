#include "velarix_agent/numbers.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace velarix {

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // to_chars(fixed, n) rounds the exact binary value correctly; parse the digits back.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return value;
  double out = value;
  std::from_chars(buf, res.ptr, out);
  return out;
}

}  // namespace velarix
