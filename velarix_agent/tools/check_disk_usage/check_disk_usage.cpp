#include "velarix_agent/tools/check_disk_usage/check_disk_usage.hpp"

#include <algorithm>
#include <vector>

#include "velarix_agent/async.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix::tools {

namespace {

constexpr double BYTES_PER_MB = 1048576.0;

double gb(std::uint64_t bytes) { return round_to(static_cast<double>(bytes) / BYTES_PER_GB, 2); }

double megabytes(std::uint64_t bytes) {
  return round_to(static_cast<double>(bytes) / BYTES_PER_MB, 2);
}

// One entry of the listing with its size; the name stays in the listing.
struct SizedEntry {
  double size_mb;
  std::uint64_t bytes;
  std::size_t index;  // place in the listing
  bool directory;
};

// Larger first; equal sizes (in megabytes, as the server sees them) in listing order.
bool ranks_before(const SizedEntry& a, const SizedEntry& b) {
  if (a.size_mb != b.size_mb) return a.size_mb > b.size_mb;
  return a.index < b.index;
}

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
    if (!st) return std::nullopt;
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
    every_system<&CheckDiskTool::execute>(),
};

boost::asio::awaitable<json> CheckDiskTool::execute(ToolContext ctx, json params) {
  auto job = [&host = ctx.host, p = std::move(params)] { return _collect_disk_info(host, p); };
  co_return co_await run_blocking(std::move(job));
}

std::optional<CheckDiskTool::LargestItems> CheckDiskTool::_largest_items(
    const std::string& folder, std::optional<std::int64_t> top_n, std::size_t cap) {
  std::error_code ec;
  // A folder whose name is not UTF-8 is named by the escapes the results use.
  const std::optional<std::string> native = text::fs_encode(folder);
  if (!native) return std::nullopt;
  walk::Dir dir = walk::Dir::open(*native, true, ec);
  if (ec) return std::nullopt;
  const std::vector<walk::Entry> entries = dir.list(ec);
  if (ec) return std::nullopt;
  // How many the request asks for (a negative count gives none, not "all but the last
  // ones"), and how many are kept.
  std::uint64_t wanted = UINT64_MAX;
  if (top_n) wanted = *top_n <= 0 ? 0 : static_cast<std::uint64_t>(*top_n);
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, cap));

  // The best `keep` items so far, as a heap whose front is the one to drop first: the
  // smallest size, and of equal sizes the one listed last. The order is that of a stable
  // sort on the rounded size, so the items kept and their order are those of sorting all.
  std::vector<SizedEntry> kept;
  kept.reserve(std::min(keep, entries.size()));
  std::size_t counted = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const walk::Entry& e = entries[i];
    // Links and devices are skipped; an entry that cannot be read is skipped whole.
    std::uint64_t bytes = 0;
    if (e.kind == walk::Kind::file) {
      auto st = dir.stat(e.name, false, ec);
      if (!st || st->kind != walk::Kind::file) continue;
      bytes = st->size;
    } else if (e.kind == walk::Kind::directory) {
      auto size = direct_files_size(dir, e.name);
      if (!size) continue;
      bytes = *size;
    } else {
      continue;
    }
    ++counted;
    if (keep == 0) continue;
    if (kept.size() == keep) {
      // Rounding keeps the order of sizes, so an entry no larger in bytes than the one to
      // drop cannot be larger in megabytes; one of equal megabytes comes later and loses.
      const SizedEntry& last = kept.front();
      if (bytes <= last.bytes) continue;
      const double mb = megabytes(bytes);
      if (mb <= last.size_mb) continue;
      std::pop_heap(kept.begin(), kept.end(), ranks_before);
      kept.back() = {mb, bytes, i, e.kind == walk::Kind::directory};
    } else {
      kept.push_back({megabytes(bytes), bytes, i, e.kind == walk::Kind::directory});
    }
    std::push_heap(kept.begin(), kept.end(), ranks_before);
  }
  std::sort_heap(kept.begin(), kept.end(), ranks_before);

  LargestItems out;
  out.truncated = wanted > cap && counted > cap;
  for (const SizedEntry& s : kept) {
    json item = json::object();
    item["path"] = walk::join(folder, text::fs_decode(entries[s.index].name));
    item["type"] = s.directory ? "directory" : "file";
    item["size_mb"] = s.size_mb;
    out.items.push_back(std::move(item));
  }
  return out;
}

json CheckDiskTool::_collect_disk_info(const Host& host, const json& params, std::size_t cap) {
  SystemFacility& f = *host.facility;
  json partitions = json::array();
  for (const Partition& p : f.disk_partitions()) {
    DiskUsage u;
    try {
      u = f.disk_usage(p.mountpoint);
    } catch (const std::system_error&) {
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
  if (const json* v = find_param(params, "scan_path"); v && !v->is_null()) {
    if (!v->is_string())
      throw ParameterError("parameter 'scan_path' must be a string, not " + json_type_name(*v));
    scan_path = v->get<std::string>();
  }
  // A path that does not exist (or cannot name a file at all) is ignored.
  std::error_code ec;
  const std::optional<std::string> native = text::fs_encode(scan_path);
  if (scan_path.empty() || contains_nul(scan_path) || !native || !file::status(*native, true, ec))
    return out;
  const std::optional<std::int64_t> top_n = param_int_or_null(params, "top_n", 20);
  std::optional<LargestItems> found = _largest_items(scan_path, top_n, cap);
  if (!found) {
    out["scan_error"] = "Cannot access " + scan_path;
    found.emplace();
  }
  out["scanned_path"] = scan_path;
  out["largest_items"] = std::move(found->items);
  if (found->truncated) out["largest_items_truncated"] = true;
  return out;
}

}  // namespace velarix::tools
