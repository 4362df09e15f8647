#include "velarix_agent/tools/clean_temp_files/clean_temp_files.hpp"

#include <algorithm>

#include "velarix_agent/async.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/file_paths.hpp"

namespace velarix::tools {

namespace {

constexpr double BYTES_PER_MB = 1048576.0;

struct Tally {
  std::uint64_t found = 0;
  std::uint64_t deleted = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t freed_bytes = 0;
};

// Folders the walk could not open or list are reported, the first ones by name; a dry run
// that silently missed part of a tree would understate what it found.
constexpr std::size_t MAX_REPORTED_FAILURES = 100;

// One candidate folder. The walk stays on the folder's own mount (bind mounts are other
// mounts), never follows a link below it and keeps few folders open however deep the tree;
// every deletion names an entry inside an open folder, so a folder swapped for a link while
// the walk runs (these folders are writable by everyone) leads nowhere else.
void clean_folder(const std::string& folder, bool delete_files, Tally& tally,
                  std::vector<walk::WalkFailure>& failures) {
  walk::WalkOptions options;
  options.same_device = true;
  options.failures = &failures;
  std::uint64_t device = 0;
  std::error_code ec;
  {
    walk::Dir root = walk::Dir::open(folder, true, ec);
    if (ec) return;
    auto st = root.status(ec);
    if (!st) return;
    device = st->dev;
  }
  (void)walk::walk_tree(
      folder, options,
      [&](const std::string&, const walk::Dir& dir, std::vector<walk::Entry>& entries) {
        std::error_code lec;
        for (const walk::Entry& e : entries) {
          if (e.kind == walk::Kind::directory) continue;
          // The size is that of what a link points to; a link to a folder is a folder
          // (neither counted nor entered), a dangling link has no size and is skipped.
          auto st = dir.stat(e.name, true, lec);
          if (!st || st->kind == walk::Kind::directory) continue;
          ++tally.found;
          tally.total_bytes += st->size;
          if (!delete_files) continue;
          if (!dir.unlink(e.name)) {
            ++tally.deleted;
            tally.freed_bytes += st->size;
          }
        }
        if (delete_files) {
          for (const walk::Entry& e : entries)
            if (e.kind == walk::Kind::directory) dir.remove_tree(e.name, device);
        }
        // What could not be removed is walked as usual (a vanished folder is passed over).
        return walk::Next::descend;
      });
}

}  // namespace

const ToolDeclaration CLEAN_TEMP_TOOL{
    "clean_temp_files",
    "Clean temporary files from the machine (Windows / macOS / Linux). Removes files from "
    "system temp dirs, user temp dirs, and (macOS) ~/Library/Caches. Reports total space "
    "freed. Use dry_run=true to preview without deleting.",
    R"({"type": "object",
        "properties": {
          "dry_run": {"type": "boolean", "default": true,
                      "description": "If true, only report what would be deleted without actually deleting. Default true."}}})",
    make_tool<CleanTempTool>,
    every_system<&CleanTempTool::execute>(),
};

std::vector<std::string> CleanTempTool::_candidates(const Host& host) {
  if (host.os() == Os::windows) {
    return {host.env("TEMP").value_or("C:\\Users\\temp"),
            host.env("TMP").value_or("C:\\Windows\\Temp"), "C:\\Windows\\Temp",
            paths::expand_vars("%LOCALAPPDATA%\\Temp", host, true)};
  }
  if (host.os() == Os::darwin) {
    const std::string home = host.home().string();
    std::vector<std::string> out = {"/tmp", "/private/tmp", "/var/tmp", home + "/Library/Caches",
                                    home + "/Library/Logs"};
    if (auto t = host.env("TMPDIR"); t && !t->empty()) out.push_back(*t);
    return out;
  }
  return {"/tmp", "/var/tmp"};
}

boost::asio::awaitable<json> CleanTempTool::execute(ToolContext ctx, json params) {
  auto job = [candidates = _candidates(ctx.host), p = std::move(params)] {
    return _clean_temp(p, candidates);
  };
  co_return co_await run_blocking(std::move(job));
}

json CleanTempTool::_clean_temp(const json& params, const std::vector<std::string>& candidates) {
  const json* given = find_param(params, "dry_run");
  const json dry_run = given ? *given : json(true);
  // Deleting is what only an explicit false asks for: null, 0 or "" count, as a dry run does.
  const bool delete_files = dry_run.is_boolean() && !dry_run.get<bool>();

  std::vector<std::string> folders;
  for (const std::string& c : candidates) {
    std::error_code ec;
    if (c.empty() || contains_nul(c) || !file::status(c, true, ec)) continue;
    if (std::find(folders.begin(), folders.end(), c) == folders.end()) folders.push_back(c);
  }
  Tally tally;
  json errors = json::array();
  std::vector<walk::WalkFailure> failures;
  for (const std::string& folder : folders) {
    try {
      clean_folder(folder, delete_files, tally, failures);
    } catch (const std::exception& e) {
      errors.push_back(folder + ": " + e.what());
    }
  }
  for (std::size_t i = 0; i < failures.size() && i < MAX_REPORTED_FAILURES; ++i)
    errors.push_back(text::fs_decode(failures[i].path) + ": " + file::error_text(failures[i].error));
  if (failures.size() > MAX_REPORTED_FAILURES)
    errors.push_back("... and " + std::to_string(failures.size() - MAX_REPORTED_FAILURES) +
                     " more folders that could not be read");
  json out = json::object();
  out["dry_run"] = dry_run;
  out["directories_scanned"] = folders;
  out["files_found"] = tally.found;
  out["files_deleted"] = tally.deleted;
  out["total_size_mb"] = round_to(static_cast<double>(tally.total_bytes) / BYTES_PER_MB, 2);
  // Only what was actually removed counts as freed.
  if (delete_files)
    out["space_freed_mb"] = round_to(static_cast<double>(tally.freed_bytes) / BYTES_PER_MB, 2);
  else
    out["space_freed_mb"] = 0;
  out["errors"] = errors.empty() ? json(nullptr) : std::move(errors);
  return out;
}

}  // namespace velarix::tools
