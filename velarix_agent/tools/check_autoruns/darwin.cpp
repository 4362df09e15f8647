// check_autoruns on macOS: launchd property-list folders, login items, the account's
// crontab and the system cron files.
#include <filesystem>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/path_queries.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_autoruns/check_autoruns.hpp"
#include "velarix_agent/tools/support/children.hpp"

namespace velarix::tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGIN_ITEMS_SCRIPT =
    "tell application \"System Events\" to get the name of every login item";
// A cron file beyond this is not a cron file; it is skipped like an unreadable one.
constexpr std::size_t MAX_CRON_FILE_BYTES = std::size_t(4) << 20;

// "*.plist" as a file pattern matches it: a name ending in ".plist" that does not start
// with a dot.
bool is_plist_name(const std::string& name) {
  constexpr std::string_view SUFFIX = ".plist";
  return name.size() >= SUFFIX.size() && name.front() != '.' &&
         name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0;
}

void plist_folder(const fs::path& folder, const std::string& type, json& autoruns) {
  // Testing and listing the folder are not caught: such a failure fails the request.
  if (!file::is_folder(folder)) return;
  for (const walk::Entry& entry : file::list_folder(folder)) {
    try {
      const std::string& name = entry.name;
      if (!is_plist_name(name)) continue;
      json e = autorun_entry(name.substr(0, name.size() - 6), (folder / name).string(),
                             folder.string(), type);
      e["is_apple"] = type.rfind("apple_", 0) == 0;
      autoruns.push_back(std::move(e));
    } catch (const std::exception&) {
      // this entry only
    }
  }
}

void cron_files(const fs::path& path, json& autoruns) {
  std::error_code ec;
  const auto st = file::status(path, true, ec);
  if (!st) return;
  std::vector<fs::path> files;
  if (st->type == file::FileStatus::Type::regular) {
    files.push_back(path);
  } else {
    const walk::Dir folder = walk::Dir::open(path, true, ec);
    if (ec) return;  // a folder that cannot be listed
    const std::vector<walk::Entry> entries = folder.list(ec);
    if (ec) return;
    for (const walk::Entry& entry : entries) {
      std::error_code type_ec;
      const auto one = folder.stat(entry.name, true, type_ec);
      if (one && one->kind == walk::Kind::file) files.push_back(path / entry.name);
    }
  }
  for (const auto& one : files) {
    const file::ReadResult read = file::read_capped(one, MAX_CRON_FILE_BYTES);
    if (!read.ok()) continue;
    for (auto& e : cron_file_entries(read.data, one.filename().string(), one.string()))
      autoruns.push_back(std::move(e));
  }
}

}  // namespace

DarwinAutorunPlaces DarwinAutorunPlaces::of(const Host& host) {
  return {host.home() / "Library/LaunchAgents",
          "/Library/LaunchAgents",
          "/Library/LaunchDaemons",
          "/System/Library/LaunchAgents",
          "/System/Library/LaunchDaemons",
          "/etc/crontab",
          "/etc/cron.d"};
}

json CheckAutorunsTool::_collect_macos(const Host& host, const DarwinAutorunPlaces& places) {
  json autoruns = json::array();
  plist_folder(places.user_agents, "user_launchagent", autoruns);
  plist_folder(places.library_agents, "system_launchagent", autoruns);
  plist_folder(places.library_daemons, "system_launchdaemon", autoruns);
  plist_folder(places.system_agents, "apple_launchagent", autoruns);
  plist_folder(places.system_daemons, "apple_launchdaemon", autoruns);

  try {
    const TextRunResult r = support::run_child(host, {"osascript", "-e", LOGIN_ITEMS_SCRIPT}, 10);
    if (r.exit_code == 0)
      for (auto& e : login_item_entries(r.stdout_text)) autoruns.push_back(std::move(e));
  } catch (const std::exception&) {
    // no login items then
  }
  try {
    // Decoded with replacement, as the system cron files are: one stray byte in a user's
    // crontab must not hide its other entries.
    RunOptions o;
    o.timeout = std::chrono::seconds(5);
    o.creation_flags = NO_WINDOW(host);
    const RunResult r = host.runner->run({"crontab", "-l"}, o);
    if (r.exit_code == 0)
      for (auto& e : crontab_entries(text::normalize_newlines(text::utf8_replace(r.stdout_bytes))))
        autoruns.push_back(std::move(e));
  } catch (const std::exception&) {
    // no crontab then
  }
  cron_files(places.etc_crontab, autoruns);
  cron_files(places.etc_cron_d, autoruns);

  json r = json::object();
  r["total_autoruns"] = autoruns.size();
  r["autoruns"] = std::move(autoruns);
  return r;
}

}  // namespace velarix::tools
