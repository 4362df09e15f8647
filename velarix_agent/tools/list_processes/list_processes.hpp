#pragma once
// list_processes: the machine's processes, sorted, filtered by name and capped; rebuilt from
// "tasklist" on Windows when the process facility fails.
#include <optional>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

struct ProcessEntry {
  std::int64_t pid = 0;
  std::string name;
  json cpu_percent = 0;
  json memory_mb = 0;
  std::string status;
  std::string username;
};

json process_entry_json(const ProcessEntry& e);
// Stable sort: "cpu" and "memory" descending, "name" ascending by code point; any other
// value sorts like "memory".
void sort_process_entries(std::vector<ProcessEntry>& entries, const json& sort_by);
// The first `limit` entries as a slice [:limit] takes them: a negative limit drops that
// many from the end, no limit keeps all.
json cut_to_limit(const std::vector<ProcessEntry>& entries, std::optional<std::int64_t> limit);
// The entries of "tasklist /V /FO CSV" output whose lower-cased image name contains
// `filter` (lower case already). (list_processes/windows.cpp)
std::vector<ProcessEntry> parse_tasklist_csv(std::string_view output, const std::string& filter);

class ListProcessesTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);

  // The listing through the facility; nullopt when the facility gives none (refused, or
  // no process read). Blocking.
  static std::optional<json> _collect_processes(const Host& host, const json& sort_by,
                                                std::optional<std::int64_t> limit,
                                                const std::string& filter);
  // The fallback listing: from tasklist on Windows (list_processes/windows.cpp), an error
  // elsewhere; awaited on the loop.
  static boost::asio::awaitable<json> _fallback_tasklist(const Host& host, json sort_by,
                                                         std::optional<std::int64_t> limit,
                                                         std::string filter);
};

extern const ToolDeclaration LIST_PROCESSES_TOOL;

}  // namespace velarix::tools
