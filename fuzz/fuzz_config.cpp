// The config.json reading step over text: a document is either taken (the members hold exactly
// its string and null values) or refused with ConfigError; nothing else escapes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velarix_agent/config.hpp"
#include "velarix_agent/json.hpp"

using velarix::json;

namespace {

void expect_member(const json& doc, const char* key,
                   const std::optional<std::optional<std::string>>& member) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    if (member) std::abort();
    return;
  }
  if (it->is_null() && (!member || *member)) std::abort();
  if (it->is_string() && (!member || *member != it->get<std::string>())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velarix::ConfigFileMembers members;
  try {
    members = velarix::parse_config_json(text);
  } catch (const velarix::ConfigError&) {
    return 0;
  }
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) std::abort();
  expect_member(doc, "server_url", members.server_url);
  expect_member(doc, "agent_token", members.agent_token);
  return 0;
}
