// The incoming message path: the text is parsed as the message handler parses it
// (parse_json_message: any depth and size up to the cap, without overflowing the stack), the
// members it reads (type, request_id, tool_name, sender_name, content, params) are turned
// into their log forms, and a tool_result carrying the request_id is written and read
// back. Log forms must hold no raw control characters; the result must round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/platform/text.hpp"

using velarix::json;

namespace {

// How the handler renders a member for a log line: text as is, missing as "None",
// anything else as its JSON text; then the log-line escaping.
std::string logged(const json& msg, const char* key) {
  auto it = msg.find(key);
  std::string raw = it == msg.end()   ? "None"
                    : it->is_string() ? it->get<std::string>()
                                      : velarix::json_text(*it);
  std::string line = velarix::log_safe(raw);
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7F) std::abort();
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The heartbeat answer told without parsing is exactly what the parser reads.
  const bool ack = velarix::is_single_member_object(text, "type", "heartbeat_ack");
  json msg;
  try {
    msg = velarix::parse_json_message(text);
  } catch (const velarix::JsonSyntaxError&) {
    if (ack) std::abort();
    return 0;
  } catch (const velarix::JsonTooDeep&) {
    if (ack) std::abort();
    return 0;
  }
  if (ack && msg != json{{"type", "heartbeat_ack"}}) std::abort();
  if (!msg.is_object()) return 0;
  for (const char* key : {"type", "request_id", "tool_name", "sender_name", "params"})
    (void)logged(msg, key);
  if (auto it = msg.find("content"); it != msg.end() && it->is_string())
    (void)velarix::log_safe(velarix::text::first_chars(it->get<std::string>(), 50));

  json result = json::object();
  result["type"] = "tool_result";
  auto rid = msg.find("request_id");
  result["request_id"] = rid == msg.end() ? json(nullptr) : std::move(*rid);
  auto params = msg.find("params");
  result["result"] = params == msg.end() ? json::object() : std::move(*params);
  const std::string out = velarix::json_text(result);
  for (unsigned char c : out)
    if (c >= 0x80) std::abort();
  // Read back as the server reads it; NaN never equals itself, so compare the texts.
  if (velarix::json_text(velarix::parse_json_message(out)) != out) std::abort();
  return 0;
}
