#pragma once
// What velarix-devserver prints: one JSON line on standard output per event and per message.
#include "velarix_agent/json.hpp"

namespace velarix::devserver {

// Seconds since the epoch, with microseconds.
double now_seconds();

// Writes `line` as JSON text and a line end, flushed at once (the tests read it live).
void print_line(const json& line);
// A raw line of text, as the modules print theirs.
void print_text_line(const std::string& line);

// {"conn": N, "time": T, "event": NAME}: the start of every connection event line.
json event(int conn, const char* name);

}  // namespace velarix::devserver
