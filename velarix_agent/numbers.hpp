#pragma once
// Number helpers shared by the collectors and tools.
namespace velarix {

inline constexpr double BYTES_PER_GB = 1073741824.0;

// Rounds the exact binary value to `decimals` decimals, ties to even (2.675 -> 2.67,
// 0.125 -> 0.12). Non-finite values come back unchanged.
double round_to(double value, int decimals);

}  // namespace velarix
