#pragma once
// systemd unit files as the Linux branches of check_autoruns and check_services read them
// from disk: the unit folders, the parts of a unit that tell what it runs and as whom, its
// drop-ins, the links that enable it (systemd.unit(5)).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velarix_agent/tools/linux_files.hpp"

namespace velarix::tools::systemd {

// One ExecStart= line: its value and where it stands.
struct ExecLine {
  std::string command;
  std::string file;  // system path
  int line = 0;
};

struct UnitFile {
  std::string description;
  std::vector<ExecLine> exec_start;
  std::optional<std::string> user;
  bool dynamic_user = false;
  std::optional<std::string> activates;  // [Timer] Unit=, [Socket] Service=, [Path] Unit=
  bool has_install = false;              // WantedBy=, RequiredBy=, UpheldBy= or Alias=
  bool also_only = false;                // an [Install] section with Also= alone
};

// Applies one unit file or drop-in (`file` is its system path) to `unit`: later
// assignments win, an empty "ExecStart=" empties the list, "\" at a line end continues it.
void apply_unit_text(std::string_view text, const std::string& file, UnitFile& unit);

// The folders systemd loads system units from, highest priority first.
const std::vector<std::string>& system_unit_dirs();
// The user manager's folders (`home` "" for those that every user shares).
std::vector<std::string> user_unit_dirs(const std::string& home);

// "getty@tty1.service" -> "getty@.service"; "" for a name that is no instance.
std::string template_of(const std::string& name);
// "apt-daily.timer" -> ".timer"
std::string suffix_of(const std::string& name);

struct LoadedUnit {
  bool found = false;
  std::string path;      // the file in its unit folder (system path)
  std::string resolved;  // the same with its links resolved
  bool masked = false;   // resolved to /dev/null
  UnitFile unit;
  std::string error;  // the unit file exists but could not be read: the reason
  std::vector<std::pair<std::string, std::string>> dropin_errors;  // (path, reason)
};

// Looks `name` up in `dirs` (the first folder that holds it wins; an instance falls back to
// its template) and reads it with its drop-ins ("<name>.d/*.conf" and the template's, in
// every folder, applied by file name). Files below `owner->home` are read only when
// `owner->uid` owns them.
LoadedUnit load_unit(const Host& host, const std::vector<std::string>& dirs,
                     const std::string& name, const linux_files::Account* owner = nullptr);

// The units linked from the "*.wants", "*.requires" and "*.upholds" folders of `dir`:
// (unit name, link path), in folder then name order.
struct Wanted {
  std::string unit;
  std::string link;
};
std::vector<Wanted> wanted_units(const Host& host, const std::string& dir);

}  // namespace velarix::tools::systemd
