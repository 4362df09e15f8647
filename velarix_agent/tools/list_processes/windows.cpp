// list_processes on Windows: the listing rebuilt from "tasklist" when the process facility
// fails.
#include <cctype>
#include <charconv>
#include <chrono>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/list_processes/list_processes.hpp"
#include "velarix_agent/tools/list_processes/parts.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

using list_processes_parts::listing;
using list_processes_parts::name_matches;

namespace {

constexpr const char* FALLBACK_NOTE =
    "Listed with tasklist because the system process facility was unavailable.";
constexpr const char* BOTH_FAILED = "Both the system process facility and tasklist failed";

// parse_tasklist_csv depends on these switches: CSV for the quoted fields, /V for the user name
// column.
std::vector<std::string> tasklist_argv() { return {"tasklist", "/V", "/FO", "CSV"}; }

// Drops every match in one pass, without searching the joined result again. `what` must not be
// empty, as the search would then stay in place for good.
std::string remove_all(std::string s, std::string_view what) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    auto j = s.find(what, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    i = j + what.size();
  }
  out.append(s, i, std::string::npos);
  return out;
}

}  // namespace

// Rebuilds entries from column positions, not titles: 0 is the name, 1 the process ID, 4 the
// memory and 6 the user.
std::vector<ProcessEntry> parse_tasklist_csv(std::string_view output, const std::string& filter) {
  std::vector<ProcessEntry> entries;
  const std::string all = text::strip(text::utf8_replace(output));
  auto rows = split_on(all, "\n");
  // Starts at 1 to pass over the title row.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::string_view line = rows[i];
    // Keeps the text alive that the view `t` refers to.
    std::string trimmed = text::strip(line);
    std::string_view t = trimmed;
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    // Splitting on the quotes as well as the comma keeps a field like "8,192 K" whole.
    auto cols = split_on(t, "\",\"");
    if (cols.size() < 5) continue;
    if (!name_matches(cols[0], filter)) continue;
    ProcessEntry e;
    e.name = cols[0];
    e.pid = parse_int_text(cols[1]).value_or(0);
    std::string mem = cols[4];
    // The order matters: " K" goes before the single blank, which would otherwise leave the "K"
    // attached. "8,192 K" turns into "8192", and 8192 / 1024 gives 8.0 MB.
    for (std::string_view what : {",", ".", " K", " "}) mem = remove_all(mem, what);
    if (auto kb = parse_int_text(mem))
      e.memory_mb = round_to(double(*kb) / 1024.0, 1);
    else
      e.memory_mb = 0;
    // Fixed values: neither is taken from the row.
    e.cpu_percent = 0;
    e.status = "running";
    e.username = cols.size() > 6 ? cols[6] : "N/A";
    entries.push_back(std::move(e));
  }
  return entries;
}

// Awaited on the loop; failures caught here become an error object, not an exception.
boost::asio::awaitable<json> list_processes_parts::windows::fallback_tasklist(
    const Host& host, json sort_by, std::optional<std::int64_t> limit, std::string filter) {
  std::string failure;
  try {
    RunOptions o;
    o.timeout = std::chrono::seconds(15);
    o.creation_flags = NO_WINDOW(host);
    // (g++ 12 cannot keep a braced list alive across co_await: name the vector)
    std::vector<std::string> argv = tasklist_argv();
    RunResult r = co_await host.runner->run_async(std::move(argv), o);
    auto entries = parse_tasklist_csv(r.stdout_bytes, filter);
    sort_process_entries(entries, sort_by);
    // The two zeros stand for the system-wide CPU and memory totals, which are not gathered on
    // this path; the note tells the caller which source was used.
    json result = listing(static_cast<std::int64_t>(entries.size()), 0, 0, cut_to_limit(entries, limit));
    result["note"] = FALLBACK_NOTE;
    co_return result;
  } catch (const TimeoutError&) {
    failure = "";  // the wait simply ended
  } catch (const std::exception& e) {
    failure = net::error_text(e);
  }
  co_return json{{"error", std::string(BOTH_FAILED) + ": " + failure}};
}

}  // namespace velarix::tools
