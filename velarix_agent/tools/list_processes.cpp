/*
 * Builds the process list as JSON from the host's system process facility, or from the text of the
 * tasklist command when the facility gives nothing. execute reads the parameters, hands
 * _collect_processes to run_blocking and awaits _fallback_tasklist if no result came back. Both
 * paths fill ProcessEntry values, sort them and only then apply the limit, so the limit keeps the
 * top of the chosen order. Both also answer through listing, which gives the two sources the same
 * four keys.
 */
#include "velarix_agent/tools/list_processes.hpp"

#include <algorithm>
#include <charconv>

#include "velarix_agent/async.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

namespace {

// Goes into the "note" key of a fallback answer, where the zero totals and CPU figures are
// placeholders, not measurements.
constexpr const char* FALLBACK_NOTE =
    "Listed with tasklist because the system process facility was unavailable.";
constexpr const char* FALLBACK_ONLY_WINDOWS =
    "The system process facility failed, and the tasklist fallback is available only on Windows.";
constexpr const char* BOTH_FAILED = "Both the system process facility and tasklist failed";

// /V adds the user name column that parse_tasklist_csv reads at index 6, and CSV puts each field
// in quotes, which its splitting relies on.
std::vector<std::string> tasklist_argv() { return {"tasklist", "/V", "/FO", "CSV"}; }

// A value that is no number counts as 0, so the sort comparators never throw on a null or a
// string.
double number_of(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Whole-number text as int() reads it: blanks around, an optional sign, digits.
std::optional<std::int64_t> whole_number(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Blank text and a lone sign both end here.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits must reach the end of the text: "12a" stops at the "a" and gives nullopt, as does a
  // number too large for 64 bits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Works in one pass from left to right, so a match formed by joining two remainders stays. `what`
// must not be empty: i would then never advance and the loop would not end.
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

// Keeps empty pieces: n separators give n + 1 pieces, and an empty text gives one empty piece.
// `sep` must not be empty, or the loop would not end.
std::vector<std::string> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    auto j = s.find(sep, i);
    if (j == std::string_view::npos) break;
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
  out.emplace_back(s.substr(i));
  return out;
}

// Only the name is lowered here; the filter must come in lower case, which execute sees to.
bool matches(const std::string& name, const std::string& filter) {
  return filter.empty() || text::to_lower(name).find(filter) != std::string::npos;
}

// The total is passed separately because `processes` may already be cut by the limit.
json listing(std::int64_t total, json cpu, json mem_gb, json processes) {
  json r = json::object();
  r["total_processes"] = total;
  r["total_cpu_percent"] = std::move(cpu);
  r["total_memory_used_gb"] = std::move(mem_gb);
  r["processes"] = std::move(processes);
  return r;
}

}  // namespace

std::string ListProcessesTool::description() const {
  return "List running processes on the Windows machine. Shows PID, name, CPU%, memory usage, "
         "and status. Can sort by cpu or memory to find resource hogs. Optionally filter by name.";
}

json ListProcessesTool::parameters_schema() const {
  json props = json::object();
  props["sort_by"] = {{"type", "string"},
                      {"enum", json::array({"cpu", "memory", "name"})},
                      {"default", "memory"},
                      {"description", "Sort processes by: cpu (CPU usage), memory (RAM usage), or name"}};
  props["limit"] = {{"type", "integer"},
                    {"default", 30},
                    {"description", "Max number of processes to return. Default 30."}};
  props["filter_name"] = {
      {"type", "string"},
      {"description", "Filter processes containing this string in name (case-insensitive)."}};
  return json{{"type", "object"}, {"properties", std::move(props)}};
}

json process_entry_json(const ProcessEntry& e) {
  json j = json::object();
  j["pid"] = e.pid;
  j["name"] = e.name;
  j["cpu_percent"] = e.cpu_percent;
  j["memory_mb"] = e.memory_mb;
  j["status"] = e.status;
  j["username"] = e.username;
  return j;
}

// sort_by is compared as JSON, so null, a number or an unknown word matches neither string and
// sorts by memory. Entries with equal keys keep the order they were collected in.
void sort_process_entries(std::vector<ProcessEntry>& entries, const json& sort_by) {
  if (sort_by == "name") {
    // Code point order is byte order of UTF-8.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ProcessEntry& a, const ProcessEntry& b) { return a.name < b.name; });
  } else if (sort_by == "cpu") {
    // The comparison must stay strict: with >= two equal entries would each come before the other,
    // which std::stable_sort does not allow.
    std::stable_sort(entries.begin(), entries.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
      return number_of(a.cpu_percent) > number_of(b.cpu_percent);
    });
  } else {
    std::stable_sort(entries.begin(), entries.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
      return number_of(a.memory_mb) > number_of(b.memory_mb);
    });
  }
}

// Follows slice rules. With 5 entries, a limit of 3 keeps 3, 10 keeps all 5, -2 keeps the first 3
// and -9 keeps none; no limit keeps all.
json cut_to_limit(const std::vector<ProcessEntry>& entries, std::optional<std::int64_t> limit) {
  const auto n = static_cast<std::int64_t>(entries.size());
  std::int64_t end = n;
  if (limit) end = *limit >= 0 ? std::min(*limit, n) : std::max<std::int64_t>(0, n + *limit);
  json out = json::array();
  for (std::int64_t i = 0; i < end; ++i) out.push_back(process_entry_json(entries[i]));
  return out;
}

// An empty optional means the facility was refused or returned no process, and sends execute to
// the fallback. Exceptions other than AccessDenied from the listing call pass through to execute,
// which logs them and falls back too.
std::optional<json> ListProcessesTool::_collect_processes(const json& sort_by,
                                                          std::optional<std::int64_t> limit,
                                                          const std::string& filter) {
  SystemFacility& f = *host().facility;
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
  // Tested before the name filter: a filter that matches nothing is a valid answer with a total of
  // 0, not a reason to run tasklist.
  if (procs.empty()) return std::nullopt;
  std::vector<ProcessEntry> entries;
  for (const auto& p : procs) {
    const std::string name = p.name.value_or("");
    if (!matches(name, filter)) continue;
    ProcessEntry e;
    e.pid = p.pid;
    e.name = name;
    e.cpu_percent = p.cpu_percent ? json(*p.cpu_percent) : json(0);
    // Bytes to megabytes with one decimal: 157286400 / 1048576 gives 150.0. A process without a
    // memory figure gets 0 and so sorts last by memory.
    e.memory_mb = p.rss ? json(round_to(double(*p.rss) / 1048576.0, 1)) : json(0);
    e.status = p.status.value_or("unknown");
    // A missing user name and an empty one are reported alike.
    e.username = p.username && !p.username->empty() ? *p.username : "N/A";
    entries.push_back(std::move(e));
  }
  // Must come before cut_to_limit, which takes entries from the front.
  sort_process_entries(entries, sort_by);
  double used = 0;
  try {
    // The system totals are extras: if one cannot be read it stays 0 and the process list is still
    // returned.
    used = double(f.virtual_memory().used);
  } catch (const std::exception&) {
  }
  json cpu = 0;
  try {
    // The second reading, covering the time since the call at the top of this function.
    cpu = f.cpu_percent();
  } catch (const std::exception&) {
  }
  // The total counts the entries that passed the filter, before the limit: 200 matches with a
  // limit of 30 give a total of 200 and 30 processes.
  return listing(static_cast<std::int64_t>(entries.size()), std::move(cpu),
                 round_to(used / 1073741824.0, 2), cut_to_limit(entries, limit));
}

std::vector<ProcessEntry> parse_tasklist_csv(std::string_view output, const std::string& filter) {
  std::vector<ProcessEntry> entries;
  const std::string all = text::strip(text::utf8_replace(output));
  auto rows = split_on(all, "\n");
  // Row 0 holds the column titles. Empty output splits into one empty row, so the loop does not
  // run.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::string_view line = rows[i];
    // `trimmed` owns the text that `t` points into, so it must live as long as `t` is used.
    std::string trimmed = text::strip(line);
    std::string_view t = trimmed;
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    // With the outer quotes gone, the fields are parted by quote, comma, quote. A comma inside a
    // field does not split it, so "12,345 K" stays one column.
    auto cols = split_on(t, "\",\"");
    // Memory is read from index 4, so a shorter row cannot be used.
    if (cols.size() < 5) continue;
    if (!matches(cols[0], filter)) continue;
    ProcessEntry e;
    e.name = cols[0];
    // A process ID that does not parse becomes 0 and the row is kept.
    e.pid = whole_number(cols[1]).value_or(0);
    std::string mem = cols[4];
    // Comma and dot are both dropped as digit grouping. " K" has to go before the single blank, or
    // the "K" would stay behind and the number would not parse: "12,345 K" becomes "12345", which
    // is 12.1 MB.
    for (std::string_view what : {",", ".", " K", " "}) mem = remove_all(mem, what);
    if (auto kb = whole_number(mem))
      e.memory_mb = round_to(double(*kb) / 1024.0, 1);
    else
      e.memory_mb = 0;
    // CPU and status are fixed values, not read from the row. Sorting by cpu therefore leaves the
    // order of tasklist unchanged.
    e.cpu_percent = 0;
    e.status = "running";
    e.username = cols.size() > 6 ? cols[6] : "N/A";
    entries.push_back(std::move(e));
  }
  return entries;
}

// The parameters are taken by value so that the coroutine owns them while it is suspended.
boost::asio::awaitable<json> ListProcessesTool::_fallback_tasklist(json sort_by,
                                                                   std::optional<std::int64_t> limit,
                                                                   std::string filter) {
  Host& h = host();
  if (h.os_name != "Windows") co_return json{{"error", FALLBACK_ONLY_WINDOWS}};
  std::string failure;
  try {
    RunOptions o;
    o.timeout = std::chrono::seconds(15);
    o.creation_flags = NO_WINDOW();
    // (g++ 12 cannot keep a braced list alive across co_await: name the vector)
    std::vector<std::string> argv = tasklist_argv();
    RunResult r = co_await h.runner->run_async(std::move(argv), o);
    auto entries = parse_tasklist_csv(r.stdout_bytes, filter);
    sort_process_entries(entries, sort_by);
    json result = listing(static_cast<std::int64_t>(entries.size()), 0, 0, cut_to_limit(entries, limit));
    result["note"] = FALLBACK_NOTE;
    co_return result;
  } catch (const TimeoutError&) {
    failure = "";  // the wait simply ended
  } catch (const std::exception& e) {
    failure = net::error_text(e);
  }
  // After a timeout nothing follows the colon; otherwise the exception's text does.
  co_return json{{"error", std::string(BOTH_FAILED) + ": " + failure}};
}

boost::asio::awaitable<json> ListProcessesTool::execute(json params) {
  // Parameters are read up front, so a bad one fails the request instead of sending the
  // listing down the fallback path.
  json sort_by = param(params, "sort_by").value_or(json("memory"));
  const auto limit = param_int_or_null(params, "limit", 30);
  // Lowered once here, since both paths compare it with lowered names.
  const std::string filter = text::to_lower(param_string(params, "filter_name", ""));
  std::optional<json> result;
  try {
    // The job holds copies, so the originals are still there for the fallback call.
    auto job = [sort_by, limit, filter] { return _collect_processes(sort_by, limit, filter); };
    result = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    // Logged but not rethrown: `result` stays empty and the fallback gets its turn.
    log::error("Process listing through the system process facility failed: {}",
               log_safe(net::error_text(e)));
  }
  if (result) co_return std::move(*result);
  co_return co_await _fallback_tasklist(sort_by, limit, filter);
}

}  // namespace velarix::tools
