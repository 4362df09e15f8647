#pragma once
// The only writer of JSON text in the agent. Output matches the common Python default
// writer byte for byte: ", " and ": " separators, ASCII only (\uXXXX, lower-case hex,
// surrogate pairs above U+FFFF), shortest round-trip floats.
#include <string>

#include "velarix_agent/json.hpp"

namespace velarix {

// One-line form used for every message sent to the server.
std::string json_text(const json& value);

// Indented form (config.json): members on their own lines, `indent` spaces per level,
// no line end after the last bracket.
std::string json_text_indented(const json& value, int indent = 2);

// Pieces, exposed for tests and for other writers of JSON-like text.
void append_json_string(std::string& out, std::string_view utf8);
std::string format_float(double value);

}  // namespace velarix
