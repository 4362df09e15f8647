/*
 * Builds event objects and writes output lines; print_line serialises JSON and hands it to
 * print_text_line.
 */
#include "devserver/output.hpp"

#include <chrono>
#include <cstdio>

#include "velarix_agent/json_text.hpp"

namespace velarix::devserver {

double now_seconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

void print_text_line(const std::string& line) {
  std::string text = line;
  // The newline joins the text first, so one fwrite call carries the whole line.
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_line(const json& line) { print_text_line(json_text(line)); }

json event(int conn, const char* name) {
  json j = json::object();
  j["conn"] = conn;
  j["time"] = now_seconds();
  j["event"] = name;
  return j;
}

}  // namespace velarix::devserver
