#pragma once
// Small helpers shared by the inventory collectors: whole-number rounding, the text form
// of a JSON value, number parsing and whole-file reads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velarix_agent/json.hpp"

namespace velarix::inventory {

// x rounded to a whole number, ties to the even neighbour; an integer JSON value when it
// fits, the rounded double otherwise.
json round_whole(double x);

// x with its fraction cut off, as an integer JSON value when it fits.
json truncate_whole(double x);

// The text a value prints as: strings unchanged, integers in decimal, floats in their
// shortest form ("1.0"), booleans "True"/"False", null "None", arrays and objects as JSON.
std::string text_form(const json& v);

bool is_ascii_digits(std::string_view s);  // non-empty, 0-9 only

// A whole decimal number (Python float() forms: sign, digits, point, exponent); nullopt
// for anything else, infinities and NaN included.
std::optional<double> parse_float(std::string_view s);

// The whole content of a regular file, or nullopt when it cannot be opened or read
// (missing, a folder, no permission) or is larger than max_bytes.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path,
                                           std::size_t max_bytes = std::size_t(64) << 20);

}  // namespace velarix::inventory
