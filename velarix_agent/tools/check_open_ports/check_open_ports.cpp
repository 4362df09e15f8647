/*
 * Lists listening ports and, on request, established connections, each with the process behind it.
 * The execute coroutine first reads the host's socket table on a worker thread; if that throws, it
 * logs the reason and runs netstat instead. ports_from_sockets and ports_from_netstat build
 * entries with the same keys, and both finish in ports_result, which sorts and counts them.
 * Process names come from a caching function made anew for each query, so names do not carry over
 * from one request to the next.
 */
#include "velarix_agent/tools/check_open_ports/check_open_ports.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "velarix_agent/async.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

const ToolDeclaration CHECK_PORTS_TOOL{
    "check_open_ports",
    "List all open network ports (listening) on the machine. Shows port number, protocol, "
    "bound address, and the process using each port. Useful for finding unauthorized "
    "services, backdoors, or unnecessary network exposure.",
    R"({"type": "object",
        "properties": {
          "include_established": {"type": "boolean", "default": false,
            "description": "Also include established (active) connections. Default false (only listening)."}}})",
    make_tool<CheckPortsTool>,
    every_system<&CheckPortsTool::execute>(),
};

namespace {

std::string address_text(const SocketAddress& a) { return a.ip + ":" + std::to_string(a.port); }

// Splits on runs of white space (any character strip() removes).
std::vector<std::string> split_white_space(std::string_view line) {
  // Goes by code point, so white space outside ASCII separates words too. Runs of it, also at the
  // ends, add no empty pieces, because a word is stored only while in_word is set.
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  text::for_each_code_point(line, [&](char32_t c) {
    if (text::is_white_space(c)) {
      if (in_word) out.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is emptied before the next word is
      // gathered.
      cur.clear();
      in_word = false;
      return;
    }
    text::append_utf8(cur, c);
    in_word = true;
  });
  if (in_word) out.push_back(std::move(cur));
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number as netstat prints it: optional sign, ASCII digits, within 64 bits.
std::optional<std::int64_t> whole_number(std::string_view s) {
  // from_chars accepts a minus sign but not a plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse has to reach the end of the text: "80x" stops at the x and is refused, as is a
  // number beyond 64 bits.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Listening entries are sorted by port, and those sharing a port keep their incoming order;
// established ones stay as they came. The established keys appear whenever they were asked for,
// even with a count of 0, and the note only when one is passed.
json ports_result(std::vector<std::pair<int, json>> listening, std::vector<json> established,
                  bool include_established, const char* note) {
  std::stable_sort(listening.begin(), listening.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json list = json::array();
  for (auto& [port, entry] : listening) list.push_back(std::move(entry));
  json result = json::object();
  result["listening_ports"] = list.size();
  result["listening"] = std::move(list);
  if (note) result["note"] = note;
  if (include_established) {
    result["established_connections"] = established.size();
    json est = json::array();
    for (auto& e : established) est.push_back(std::move(e));
    result["established"] = std::move(est);
  }
  return result;
}

// Only selects the wording of the log message in execute; the netstat fallback runs either way.
bool is_refusal(const std::exception& e) {
  if (dynamic_cast<const AccessDenied*>(&e)) return true;
  if (auto* se = dynamic_cast<const std::system_error*>(&e))
    return file::is_permission_error(se->code());
  return false;
}

}  // namespace

// Copies of the returned function share one cache through the shared_ptr. The facility is held by
// reference only, so it has to outlive the function.
ProcessNameOf cached_process_names(SystemFacility& facility) {
  struct Cache {
    std::mutex mutex;
    std::map<std::int64_t, std::string> names;
  };
  auto cache = std::make_shared<Cache>();
  return [cache, &facility](std::int64_t pid) {
    {
      std::lock_guard lock(cache->mutex);
      if (auto it = cache->names.find(pid); it != cache->names.end()) return it->second;
    }
    std::string name = "N/A";
    try {
      name = facility.open_process(pid)->name();
    } catch (const std::exception&) {
      // a vanished process or refused access keeps "N/A"
    }
    // The lock is released during the look-up above, so a slow one does not hold up other callers.
    // Two threads may then look up the same process, and emplace keeps whichever entry came first.
    // "N/A" is stored as well, so a process that cannot be opened is not tried again.
    std::lock_guard lock(cache->mutex);
    cache->names.emplace(pid, name);
    return name;
  };
}

// Sockets in states other than the wanted ones are skipped. A listening socket without a local
// address is still shown, with port 0, and so sorts to the front.
json ports_from_sockets(const std::vector<SocketEntry>& sockets, bool include_established,
                        const ProcessNameOf& name_of) {
  std::vector<std::pair<int, json>> listening;
  std::vector<json> established;
  for (const SocketEntry& s : sockets) {
    const bool listen = s.status == "LISTEN";
    if (!listen && !(include_established && s.status == "ESTABLISHED")) continue;
    try {
      json e = json::object();
      e["local_address"] = s.local ? address_text(*s.local) : "N/A";
      e["port"] = s.local ? s.local->port : 0;
      e["remote_address"] = s.remote ? address_text(*s.remote) : "";
      e["status"] = s.status;
      e["pid"] = s.pid ? json(*s.pid) : json(nullptr);
      e["process"] = s.pid ? name_of(*s.pid) : "N/A";
      if (listen)
        listening.emplace_back(s.local ? s.local->port : 0, std::move(e));
      else
        established.push_back(std::move(e));
    } catch (const std::exception&) {
      // one socket that cannot be described is left out
    }
  }
  return ports_result(std::move(listening), std::move(established), include_established, nullptr);
}

json ports_from_netstat(std::string_view output, bool include_established,
                        const ProcessNameOf& name_of) {
  std::vector<std::pair<int, json>> listening;
  std::vector<json> established;
  const std::string all = text::strip(text::utf8_replace(output));
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = text::strip(std::string_view(all).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with("Active") || line.starts_with("Proto")) continue;
    const auto cols = split_white_space(line);
    if (cols.size() < 4) continue;
    const std::string& local = cols[1];
    const std::string& foreign = cols[2];
    const std::string& state = cols[3];
    std::int64_t pid = 0;
    // The last column counts as a process id only if it is all digits. Otherwise, or if it does
    // not fit 64 bits, pid stays 0, and for 0 no name is looked up.
    if (all_digits(cols.back())) pid = whole_number(cols.back()).value_or(0);
    // The last colon is the one before the port, since IPv6 addresses contain colons themselves:
    // "[::]:135" gives 135.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const auto port = whole_number(std::string_view(local).substr(colon + 1));
    // The bounds make the cast to int for the sort key below lossless.
    if (!port || *port < INT32_MIN || *port > INT32_MAX) continue;
    const bool listen = state == "LISTENING";
    if (!listen && !(include_established && state == "ESTABLISHED")) continue;
    json e = json::object();
    e["local_address"] = local;
    e["port"] = *port;
    e["remote_address"] = foreign;
    // Renamed so that a listening entry reads the same whichever of the two paths produced it.
    e["status"] = listen ? std::string("LISTEN") : state;
    e["pid"] = pid;
    e["process"] = pid != 0 ? name_of(pid) : std::string("N/A");
    if (listen)
      listening.emplace_back(static_cast<int>(*port), std::move(e));
    else
      established.push_back(std::move(e));
  }
  return ports_result(std::move(listening), std::move(established), include_established,
                      NETSTAT_NOTE);
}

// Blocks, so execute runs it on the worker pool. Exceptions from the table query are left to
// execute, which takes them as the signal to fall back.
json CheckPortsTool::_facility_path(const Host& host, bool include_established) {
  const auto sockets = host.facility->net_connections();
  return ports_from_sockets(sockets, include_established, cached_process_names(*host.facility));
}

// The last resort, so a failure to start, finish or parse netstat comes back as an error object
// and not as an exception.
boost::asio::awaitable<json> CheckPortsTool::_fallback_netstat(const Host& host,
                                                               bool include_established) {
  std::string failure;
  try {
    RunOptions options;
    options.timeout = std::chrono::seconds(NETSTAT_TIMEOUT_SECONDS);
    options.creation_flags = NO_WINDOW(host);
    // Both pipes are read to their end by the runner, so a chatty standard error never
    // stalls the child; at the time-out the child's process group is killed and reaped.
    std::vector<std::string> argv{"netstat", "-ano"};
    RunResult r = co_await host.runner->run_async(std::move(argv), options);
    auto facility = host.facility;
    // The per-row process look-ups touch the system: they belong on the worker pool.
    auto parse = [facility, out = std::move(r.stdout_bytes), include_established] {
      return ports_from_netstat(out, include_established, cached_process_names(*facility));
    };
    co_return co_await run_blocking(std::move(parse));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return json{{"error", std::string(NETSTAT_FAILED) + ": " + failure}};
}

// The job refers to the host inside ctx, which the coroutine frame keeps until the work is done.
boost::asio::awaitable<json> CheckPortsTool::execute(ToolContext ctx, json params) {
  const Host& h = ctx.host;
  const bool include_established = param_truthy(params, "include_established", false);
  try {
    auto job = [&h, include_established] { return _facility_path(h, include_established); };
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    if (is_refusal(e))
      log::warning("Socket table query refused (access denied), using the netstat fallback: {}",
                   log_safe(e.what()));
    else
      log::warning("Socket table query failed: {}; using the netstat fallback", log_safe(e.what()));
  }
  // The fallback is awaited after the handler because C++ does not allow co_await inside a catch
  // block; the handler only logs and falls through to here.
  co_return co_await _fallback_netstat(h, include_established);
}

}  // namespace velarix::tools
