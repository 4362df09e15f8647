/*
 * Declares the list_processes tool and answers it from the host's system process facility, with a
 * per-OS fallback. execute reads the parameters, runs _collect_processes through run_blocking and,
 * when that yields no listing, awaits _fallback_tasklist, which goes to the Windows part or
 * returns an error. The host is passed in as an argument, so these functions keep no state between
 * calls. The name filter and the answer's layout sit in list_processes_parts because the Windows
 * part uses them as well.
 */
#include "velarix_agent/tools/list_processes/list_processes.hpp"

#include <algorithm>

#include "velarix_agent/async.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/list_processes/parts.hpp"

namespace velarix::tools {

namespace {

constexpr const char* FALLBACK_ONLY_WINDOWS =
    "The system process facility failed, and the tasklist fallback is available only on Windows.";

// Anything but a number counts as 0, which keeps the comparators below from throwing on other JSON
// types.
double number_of(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

}  // namespace

namespace list_processes_parts {

// Lowers the name but not the filter: an upper-case letter in the filter would keep it from
// matching.
bool name_matches(const std::string& name, const std::string& filter) {
  return filter.empty() || text::to_lower(name).find(filter) != std::string::npos;
}

// Takes the total apart from the array, whose length may be smaller once the limit is applied.
json listing(std::int64_t total, json cpu, json mem_gb, json processes) {
  json r = json::object();
  r["total_processes"] = total;
  r["total_cpu_percent"] = std::move(cpu);
  r["total_memory_used_gb"] = std::move(mem_gb);
  r["processes"] = std::move(processes);
  return r;
}

}  // namespace list_processes_parts

using list_processes_parts::listing;
using list_processes_parts::name_matches;

// The defaults in the schema, "memory" and 30, are written again in execute; change both together.
// The same execute is given for every system, and the choice by OS is made in _fallback_tasklist.
const ToolDeclaration LIST_PROCESSES_TOOL{
    "list_processes",
    "List running processes on the Windows machine. Shows PID, name, CPU%, memory usage, and "
    "status. Can sort by cpu or memory to find resource hogs. Optionally filter by name.",
    R"({"type": "object",
        "properties": {
          "sort_by": {"type": "string", "enum": ["cpu", "memory", "name"], "default": "memory",
                      "description": "Sort processes by: cpu (CPU usage), memory (RAM usage), or name"},
          "limit": {"type": "integer", "default": 30,
                    "description": "Max number of processes to return. Default 30."},
          "filter_name": {"type": "string",
                          "description": "Filter processes containing this string in name (case-insensitive)."}}})",
    make_tool<ListProcessesTool>,
    every_system<&ListProcessesTool::execute>(),
};

json process_entry_json(const ProcessEntry& e) {
  json j = json::object();
  // Room for the six keys below, so that adding them does not reallocate. A new key should raise
  // the number.
  j.get_ref<json::object_t&>().reserve(6);
  j["pid"] = e.pid;
  j["name"] = e.name;
  j["cpu_percent"] = e.cpu_percent;
  j["memory_mb"] = e.memory_mb;
  j["status"] = e.status;
  j["username"] = e.username;
  return j;
}

// Compares sort_by as JSON, so a value of another type is no error and ends in the memory branch.
// Ties stay in the order they were collected.
void sort_process_entries(std::vector<ProcessEntry>& entries, const json& sort_by) {
  if (sort_by == "name") {
    // Code point order is byte order of UTF-8.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ProcessEntry& a, const ProcessEntry& b) { return a.name < b.name; });
  } else if (sort_by == "cpu") {
    // Greater-than puts the largest first and must stay strict, as std::stable_sort needs an
    // ordering in which equal entries do not precede each other.
    std::stable_sort(entries.begin(), entries.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
      return number_of(a.cpu_percent) > number_of(b.cpu_percent);
    });
  } else {
    std::stable_sort(entries.begin(), entries.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
      return number_of(a.memory_mb) > number_of(b.memory_mb);
    });
  }
}

// For 5 entries, limit 2 gives the first 2, limit -2 the first 3, and limits of 0 or -7 an empty
// array.
json cut_to_limit(const std::vector<ProcessEntry>& entries, std::optional<std::int64_t> limit) {
  const auto n = static_cast<std::int64_t>(entries.size());
  std::int64_t end = n;
  if (limit) end = *limit >= 0 ? std::min(*limit, n) : std::max<std::int64_t>(0, n + *limit);
  json out = json::array();
  // The cast is sound because `end` lies between 0 and n: the max with 0 catches a negative limit
  // larger than the list.
  out.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(end));
  for (std::int64_t i = 0; i < end; ++i) out.push_back(process_entry_json(entries[i]));
  return out;
}

// Returns nullopt only for a refused or an empty process list. Other exceptions from the listing
// call leave the function and are caught in execute.
std::optional<json> ListProcessesTool::_collect_processes(const Host& host, const json& sort_by,
                                                          std::optional<std::int64_t> limit,
                                                          const std::string& filter) {
  SystemFacility& f = *host.facility;
  try {
    f.cpu_percent();  // sets the reference point of the system-wide figure
  } catch (const std::exception&) {
  }
  std::vector<ProcessInfo> procs;
  std::vector<std::string> skipped;
  try {
    procs = f.processes_with_skips(skipped);
  } catch (const AccessDenied&) {
    return std::nullopt;
  }
  for (const auto& why : skipped) log::debug("Skipping process: {}", log_safe(why));
  // Looks at the unfiltered list, so a filter without matches still returns a listing, with a
  // total of 0.
  if (procs.empty()) return std::nullopt;
  std::vector<ProcessEntry> entries;
  entries.reserve(procs.size());
  // Not const, because the strings are moved out of `procs`, which is not read again after this
  // loop.
  for (auto& p : procs) {
    std::string name = p.name ? std::move(*p.name) : std::string();
    if (!name_matches(name, filter)) continue;
    // Created only after the name has passed the filter, so a rejected process leaves no blank
    // entry behind.
    ProcessEntry& e = entries.emplace_back();
    e.pid = p.pid;
    e.name = std::move(name);
    e.cpu_percent = p.cpu_percent ? json(*p.cpu_percent) : json(0);
    // Bytes to megabytes with one decimal: 52428800 bytes give 50.0.
    e.memory_mb = p.rss ? json(round_to(double(*p.rss) / 1048576.0, 1)) : json(0);
    e.status = p.status ? std::move(*p.status) : std::string("unknown");
    e.username = p.username && !p.username->empty() ? std::move(*p.username) : std::string("N/A");
  }
  // Has to precede cut_to_limit, or the limit would keep the first processes collected, not the
  // top ones.
  sort_process_entries(entries, sort_by);
  double used = 0;
  try {
    // Failure to read this or the CPU figure leaves a 0 in the answer and does not cost the caller
    // the process list.
    used = double(f.virtual_memory().used);
  } catch (const std::exception&) {
  }
  json cpu = 0;
  try {
    // Read again after the work above, against the reference point set at the start.
    cpu = f.cpu_percent();
  } catch (const std::exception&) {
  }
  // `total` is the number of matches before the limit, so a caller can tell that the list was cut.
  return listing(static_cast<std::int64_t>(entries.size()), std::move(cpu),
                 round_to(used / BYTES_PER_GB, 2), cut_to_limit(entries, limit));
}

boost::asio::awaitable<json> ListProcessesTool::_fallback_tasklist(const Host& host, json sort_by,
                                                                   std::optional<std::int64_t> limit,
                                                                   std::string filter) {
  // Only Windows has a fallback; on other systems the caller gets the error object.
  if (host.os() == Os::windows)
    co_return co_await list_processes_parts::windows::fallback_tasklist(host, std::move(sort_by), limit,
                                                                        std::move(filter));
  co_return json{{"error", FALLBACK_ONLY_WINDOWS}};
}

boost::asio::awaitable<json> ListProcessesTool::execute(ToolContext ctx, json params) {
  // Parameters are read up front, so a bad one fails the request instead of sending the
  // listing down the fallback path.
  json sort_by = param(params, "sort_by").value_or(json("memory"));
  const auto limit = param_int_or_null(params, "limit", 30);
  const std::string filter = text::to_lower(param_string(params, "filter_name", ""));
  std::optional<json> result;
  try {
    // The host is captured by reference and must outlive the job; the other values are copied
    // because the fallback call below still needs them.
    auto job = [&host = ctx.host, sort_by, limit, filter] {
      return _collect_processes(host, sort_by, limit, filter);
    };
    result = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    // The exception ends here: with `result` still empty, control goes on to the fallback.
    log::error("Process listing through the system process facility failed: {}",
               log_safe(net::error_text(e)));
  }
  if (result) co_return std::move(*result);
  co_return co_await _fallback_tasklist(ctx.host, sort_by, limit, filter);
}

}  // namespace velarix::tools
