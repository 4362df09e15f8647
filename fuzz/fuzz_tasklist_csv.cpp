// The "tasklist /V /FO CSV" parser (the Windows fallback of list_processes), then the sort
// and the JSON form of every entry. The first line of the input is the name filter.
#include <cstdint>
#include <cstdlib>

#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/list_processes/list_processes.hpp"

using velarix::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string filter;
  if (auto nl = in.find('\n'); nl != std::string_view::npos && nl < 16) {
    filter = velarix::text::to_lower(velarix::text::utf8_replace(in.substr(0, nl)));
    in.remove_prefix(nl + 1);
  }
  auto entries = velarix::tools::parse_tasklist_csv(in, filter);
  for (const auto& e : entries)
    if (velarix::text::to_lower(e.name).find(filter) == std::string::npos) std::abort();
  for (const char* key : {"cpu", "memory", "name"}) {
    velarix::tools::sort_process_entries(entries, json(key));
    json listing = velarix::tools::cut_to_limit(entries, static_cast<std::int64_t>(size % 7) - 3);
    const std::string out = velarix::json_text(listing);
    for (unsigned char c : out)
      if (c >= 0x80) std::abort();
  }
  return 0;
}
