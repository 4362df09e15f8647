#pragma once
// What the parts of list_processes share: the common rules the per-OS files use, and the
// per-OS entry points the common file dispatches to.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "velarix_agent/json.hpp"

namespace velarix {
class Host;
}

namespace velarix::tools::list_processes_parts {

// Whether the lower-cased `name` contains `filter` (lower case already; empty matches all).
bool name_matches(const std::string& name, const std::string& filter);
// The answer: {"total_processes", "total_cpu_percent", "total_memory_used_gb", "processes"}.
json listing(std::int64_t total, json cpu, json mem_gb, json processes);

namespace windows {
// The listing rebuilt from "tasklist /V /FO CSV", awaited on the loop.
boost::asio::awaitable<json> fallback_tasklist(const Host& host, json sort_by,
                                               std::optional<std::int64_t> limit,
                                               std::string filter);
}  // namespace windows

}  // namespace velarix::tools::list_processes_parts
