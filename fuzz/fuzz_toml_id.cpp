// The `id` line rule of the Desktop application's TOML files. The first byte picks the
// digits-only variant; an accepted value is never empty, never starts or ends with a
// quote, and (digits-only) holds only 0-9. The rule sees decoded text (read_toml_text
// refuses bytes that do not decode), so only valid UTF-8 is passed on.
#include <cstdint>
#include <cstdlib>

#include "velarix_agent/inventory/kelvo_id.hpp"
#include "velarix_agent/platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool digits_only = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!velarix::text::is_valid_utf8(text)) return 0;
  const auto id = velarix::inventory::toml_id_from_text(text, digits_only);
  if (!id) return 0;
  if (id->empty()) std::abort();
  for (char q : {'"', '\''})
    if (id->front() == q || id->back() == q) std::abort();
  if (digits_only)
    for (char c : *id)
      if (c < '0' || c > '9') std::abort();
  if (text.find(*id) == std::string_view::npos) std::abort();
  return 0;
}
