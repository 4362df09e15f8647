#pragma once
// check_autoruns: what starts with the machine or a login. Windows: the Run and RunOnce
// registry keys of both hives and the two Startup folders; macOS: the launchd property-list
// folders, the login items, the account's crontab and the system cron files; Linux: the
// systemd units and timers that boot or a login starts, crontabs and anacrontab, rc.local,
// XDG autostart, the shell start-up files, /etc/ld.so.preload and the udev rules that run
// programs (check_autoruns/linux.cpp).
#include <filesystem>
#include <string>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

// The macOS places that are read, fixed in production and pointed at test trees in tests.
struct DarwinAutorunPlaces {
  std::filesystem::path user_agents;      // ~/Library/LaunchAgents
  std::filesystem::path library_agents;   // /Library/LaunchAgents
  std::filesystem::path library_daemons;  // /Library/LaunchDaemons
  std::filesystem::path system_agents;    // /System/Library/LaunchAgents
  std::filesystem::path system_daemons;   // /System/Library/LaunchDaemons
  std::filesystem::path etc_crontab;      // /etc/crontab
  std::filesystem::path etc_cron_d;       // /etc/cron.d

  // The places of this host: its home folder and the fixed system paths.
  static DarwinAutorunPlaces of(const Host& host);
};

// {"name", "command", "location", "type"} in this order.
json autorun_entry(const std::string& name, const std::string& command, const std::string& location,
                   const std::string& type);

// The login items of osascript's answer (names separated by ", ").
std::vector<json> login_item_entries(std::string_view output);
// The entries of "crontab -l" output: one per line that is not empty or a comment.
std::vector<json> crontab_entries(std::string_view output);
// The entries of one system cron file's content (bytes; undecodable ones dropped).
std::vector<json> cron_file_entries(std::string_view content, const std::string& file_name,
                                    const std::string& location);
// "%NAME%" references replaced from the host's environment; unknown ones stay as written.
std::string expand_windows_env(const Host& host, const std::string& path);

// Linux: the entries of one file's text (UTF-8), each with "<path>:<line>" as its location.
// Cron files and anacrontab: one entry per line that is no comment or variable assignment;
// `name` for every entry.
std::vector<json> linux_cron_entries(std::string_view text, const std::string& path,
                                     const std::string& name, const std::string& type);
// Shell code (profile.d, rc.local, a home's start-up files): the lines that run commands.
std::vector<json> linux_shell_entries(std::string_view text, const std::string& path,
                                      const std::string& name, const std::string& type);
// An XDG autostart .desktop file: its Exec= of the [Desktop Entry] group, named by Name=
// (`fallback_name` without one).
std::vector<json> linux_desktop_entries(std::string_view text, const std::string& path,
                                        const std::string& fallback_name, const std::string& type);
// /etc/ld.so.preload: every library listed (white space or ":" between them).
std::vector<json> linux_preload_entries(std::string_view text, const std::string& path);
// A udev rules file: every RUN assignment ("RUN+=", "RUN{program}=", ...).
std::vector<json> linux_udev_entries(std::string_view text, const std::string& path);

class CheckAutorunsTool : public BaseTool {
 public:
  // The entry points of the systems the declaration names.
  boost::asio::awaitable<json> on_windows(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_darwin(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_linux(ToolContext ctx, json params);

  // Blocking.
  static json _collect_windows(const Host& host);  // check_autoruns/windows.cpp
  static json _collect_macos(const Host& host, const DarwinAutorunPlaces& places);  // darwin.cpp
  static json _collect_linux(const Host& host);  // linux.cpp
};

extern const ToolDeclaration CHECK_AUTORUNS_TOOL;

}  // namespace velarix::tools
