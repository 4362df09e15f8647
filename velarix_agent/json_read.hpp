#pragma once
// Reading control messages: JSON as the server's own language reads it. Integers of any
// size (those beyond 64 bits are kept as their digits, see big_integer_digits), NaN,
// Infinity and -Infinity are accepted; nesting is bounded so no message can exhaust the
// stack.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velarix_agent/json.hpp"

namespace velarix {

inline constexpr int MAX_JSON_NESTING = 1000;

// The text is not JSON (syntax, invalid UTF-8, a lone surrogate escape, trailing data).
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Valid so far, but nested deeper than MAX_JSON_NESTING arrays and objects.
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep() : std::runtime_error("maximum nesting depth exceeded") {}
};

// Parses one JSON text. Duplicate member names: the last value wins at the first name's
// position.
json parse_json_message(std::string_view text);

// True when `text` is a JSON object with the one member `name` whose value is the string
// `value`, with JSON's whitespace anywhere between the tokens: what parse_json_message reads
// as exactly that object, told without building it (the heartbeat's answer, every second).
// `name` and `value` are plain ASCII without quotes or backslashes; a text that spells them
// with escapes is not matched (and goes through the parser).
bool is_single_member_object(std::string_view text, std::string_view name, std::string_view value);

// An integer that does not fit 64 bits is held as a binary value of this subtype whose
// bytes are its decimal digits (with a leading '-'); json_text writes it back unchanged.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x42;
json big_integer(std::string_view digits);
std::optional<std::string> big_integer_digits(const json& value);

}  // namespace velarix
