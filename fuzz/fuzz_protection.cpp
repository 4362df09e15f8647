// The protection-status reader: the Windows Defender reply (JSON) turned into the four
// keys, which must be writable JSON.
#include <cstdint>
#include <cstdlib>

#include "velarix_agent/inventory/protection.hpp"
#include "velarix_agent/json_text.hpp"

using velarix::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  json reply = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return 0;
  const json status = velarix::inventory::_defender_status_from_reply(reply);
  if (!status.is_null() && !status.is_object()) std::abort();
  (void)velarix::json_text(status);
  return 0;
}
