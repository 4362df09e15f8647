#pragma once
// Number helpers shared by the collectors and tools.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velarix {

// Bytes in a gigabyte as the agent reports sizes (2^30).
inline constexpr double BYTES_PER_GB = 1073741824.0;

// Rounds the exact binary value to `decimals` decimals, ties to even (2.675 -> 2.67,
// 0.125 -> 0.12). Non-finite values come back unchanged.
double round_to(double value, int decimals);

// A whole number as Python's int() reads a text: a decimal integer, optionally signed,
// optionally surrounded by white space; nothing else, and nothing beyond 64 bits.
std::optional<std::int64_t> parse_int_text(std::string_view text);

}  // namespace velarix
