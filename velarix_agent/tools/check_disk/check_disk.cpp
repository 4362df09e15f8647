/*
 * Reports the space of each mounted partition and, when a path is given, the largest entries
 * directly inside that folder. The tool's entry point hands the work to run_blocking, and the
 * collector first builds the partition list and then adds the scan to the same object. Sizes of
 * sub-folders count only the files directly in them, so the scan never goes deeper than one level.
 * Partitions and entries that cannot be read are left out, while a scan folder that cannot be
 * opened is reported next to the partitions.
 */
#include "velarix_agent/tools/check_disk/check_disk.hpp"

#include <algorithm>
#include <vector>

#include "velarix_agent/async.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix::tools {

namespace {

constexpr double BYTES_PER_MB = 1048576.0;

// BYTES_PER_GB is a floating-point or integer divisor from elsewhere; the cast keeps the fraction,
// which is then rounded to two places.
double gb(std::uint64_t bytes) { return round_to(static_cast<double>(bytes) / BYTES_PER_GB, 2); }

// Sum of the regular files directly inside the sub-folder `name`; nullopt when the folder
// or one of its files cannot be read.
std::optional<std::uint64_t> direct_files_size(const walk::Dir& parent, const std::string& name) {
  std::error_code ec;
  walk::Dir sub = parent.open_child(name, ec);
  if (ec) return std::nullopt;
  std::vector<walk::Entry> entries = sub.list(ec);
  if (ec) return std::nullopt;
  std::uint64_t total = 0;
  for (const walk::Entry& e : entries) {
    if (e.kind != walk::Kind::file) continue;
    auto st = sub.stat(e.name, false, ec);
    // One unreadable file voids the whole sum, so the caller leaves the folder out instead of
    // showing a size that is too small.
    if (!st) return std::nullopt;
    // The type is checked again because the entry may have been replaced since the folder was
    // listed.
    if (st->kind == walk::Kind::file) total += st->size;
  }
  return total;
}

}  // namespace

const ToolDeclaration CHECK_DISK_TOOL{
    "check_disk_usage",
    "Analyze disk usage on the machine. Shows total, used, and free space for each partition. "
    "Can also scan a specific directory to find the largest files/folders.",
    R"({"type": "object",
        "properties": {
          "scan_path": {"type": "string",
                        "description": "Optional path to scan for large files. If not provided, shows partition overview only."},
          "top_n": {"type": "integer", "default": 20,
                    "description": "Number of largest items to show when scanning a path. Default 20."}}})",
    make_tool<CheckDiskTool>,
};

boost::asio::awaitable<json> CheckDiskTool::execute(ToolContext ctx, json params) {
  // The parameters are moved into the job, but host is held by reference and must stay alive until
  // the job has finished.
  auto job = [&host = ctx.host, p = std::move(params)] { return _collect_disk_info(host, p); };
  co_return co_await run_blocking(std::move(job));
}

// Returns nullopt only when the folder itself cannot be opened or listed; an empty folder gives an
// empty array.
std::optional<json> CheckDiskTool::_largest_items(const std::string& folder,
                                                  std::optional<std::int64_t> top_n) {
  std::error_code ec;
  walk::Dir dir = walk::Dir::open(folder, true, ec);
  if (ec) return std::nullopt;
  std::vector<walk::Entry> entries = dir.list(ec);
  if (ec) return std::nullopt;
  struct Item {
    std::string path;
    const char* type;
    double size_mb;
  };
  std::vector<Item> items;
  for (const walk::Entry& e : entries) {
    // Links and devices are skipped; an entry that cannot be read is skipped whole.
    if (e.kind == walk::Kind::file) {
      auto st = dir.stat(e.name, false, ec);
      if (!st || st->kind != walk::Kind::file) continue;
      items.push_back({walk::join(folder, e.name), "file",
                       round_to(static_cast<double>(st->size) / BYTES_PER_MB, 2)});
    } else if (e.kind == walk::Kind::directory) {
      auto size = direct_files_size(dir, e.name);
      if (!size) continue;
      items.push_back({walk::join(folder, e.name), "directory",
                       round_to(static_cast<double>(*size) / BYTES_PER_MB, 2)});
    }
  }
  // Sorting uses the rounded size, so small files tie: 1 KB and 0 bytes are both 0.0 MB. The
  // stable sort leaves ties in listing order.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.size_mb > b.size_mb; });
  // A negative count gives no items (not "all but the last ones").
  std::size_t keep = items.size();
  // No value keeps all items. The sign is tested before the cast, since -1 as an unsigned number
  // would be huge and keep everything.
  if (top_n) keep = *top_n <= 0 ? 0 : std::min<std::uint64_t>(keep, static_cast<std::uint64_t>(*top_n));
  json out = json::array();
  for (std::size_t i = 0; i < keep; ++i) {
    json item = json::object();
    item["path"] = items[i].path;
    item["type"] = items[i].type;
    item["size_mb"] = items[i].size_mb;
    out.push_back(std::move(item));
  }
  return out;
}

json CheckDiskTool::_collect_disk_info(const Host& host, const json& params) {
  SystemFacility& f = *host.facility;
  json partitions = json::array();
  for (const Partition& p : f.disk_partitions()) {
    DiskUsage u;
    try {
      u = f.disk_usage(p.mountpoint);
    } catch (const std::system_error&) {
      // One partition that cannot be queried is skipped, so it does not cost the report the
      // others.
      continue;
    } catch (const AccessDenied&) {
      continue;
    }
    json e = json::object();
    e["device"] = p.device;
    e["mountpoint"] = p.mountpoint;
    e["fstype"] = p.fstype;
    e["total_gb"] = gb(u.total);
    e["used_gb"] = gb(u.used);
    e["free_gb"] = gb(u.free);
    e["percent"] = u.percent;
    partitions.push_back(std::move(e));
  }
  json out = json::object();
  out["partitions"] = std::move(partitions);

  std::string scan_path;
  // An absent or null scan_path leaves the string empty, which later ends the call with the
  // partitions alone.
  if (const json* v = find_param(params, "scan_path"); v && !v->is_null()) {
    if (!v->is_string())
      throw ParameterError("parameter 'scan_path' must be a string, not " + json_type_name(*v));
    scan_path = v->get<std::string>();
  }
  // A path that does not exist (or cannot name a file at all) is ignored.
  std::error_code ec;
  // The test for a NUL character comes before the status call, because a C path would end at that
  // character and name a different file.
  if (scan_path.empty() || contains_nul(scan_path) || !file::status(scan_path, true, ec))
    return out;
  // Read only once a scan is certain, so top_n plays no part in a plain partition overview.
  const std::optional<std::int64_t> top_n = param_int_or_null(params, "top_n", 20);
  std::optional<json> items = _largest_items(scan_path, top_n);
  if (!items) {
    out["scan_error"] = "Cannot access " + scan_path;
    // An empty array takes the place of the missing result, so largest_items is present after a
    // failed scan too.
    items = json::array();
  }
  out["scanned_path"] = scan_path;
  out["largest_items"] = std::move(*items);
  return out;
}

}  // namespace velarix::tools
