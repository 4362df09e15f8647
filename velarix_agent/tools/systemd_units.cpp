/*
 * Reads systemd units from disk without asking a running systemd. load_unit finds the unit file in
 * a list of folders, ordered by priority, and feeds it and then its drop-ins through
 * apply_unit_text, which adds each text to the same UnitFile. The order of those calls therefore
 * decides which assignment wins. wanted_units separately lists the links that enable units, and
 * does not load them.
 */
#include "velarix_agent/tools/systemd_units.hpp"

#include <filesystem>
#include <map>

#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools::systemd {

namespace fs = std::filesystem;
using linux_files::join;

namespace {

// Letter case does not matter, and a value outside these four counts as false.
bool unit_bool(const std::string& v) {
  const std::string l = text::to_lower(v);
  return l == "yes" || l == "true" || l == "1" || l == "on";
}

// The character after the home must be a slash, or "/home/al" would also claim "/home/alice/x". A
// home of "/" already ends in that slash and needs its own case. The home folder itself is not
// below itself.
bool below_home(const std::string& path, const linux_files::Account* owner) {
  if (!owner) return false;
  const std::string& h = owner->home;
  return path.size() > h.size() && path.compare(0, h.size(), h) == 0 &&
         (h == "/" || path[h.size()] == '/');
}

}  // namespace

void apply_unit_text(std::string_view text_utf8, const std::string& file, UnitFile& unit) {
  const auto lines = output_lines(text_utf8);
  std::string section;
  bool install_seen = false, install_other = false, install_also = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    std::string t = text::strip(lines[i]);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    // A skipped comment leaves the backslash on `t`, which keeps the loop going: "ExecStart=/bin/a
    // \", "# note", "--b" become "ExecStart=/bin/a --b". A backslash on the very last line has
    // nothing to join and stays in the text.
    while (!t.empty() && t.back() == '\\' && i + 1 < lines.size()) {
      std::string next = text::strip(lines[++i]);
      // Comment lines inside a continued line are left out; the line goes on after them.
      if (!next.empty() && (next.front() == '#' || next.front() == ';')) continue;
      t.pop_back();
      t = text::strip(t) + " " + next;
    }
    if (t.front() == '[') {
      const auto close = t.find(']');
      // A header without its "]" clears the section, so the assignments after it are ignored until
      // the next header.
      section = close == std::string::npos ? std::string() : t.substr(1, close - 1);
      continue;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = text::strip(t.substr(0, eq));
    const std::string value = text::strip(t.substr(eq + 1));
    if (section == "Unit") {
      if (key == "Description") unit.description = value;
    } else if (section == "Service") {
      if (key == "ExecStart") {
        // This also drops commands from texts applied earlier, which is how a drop-in replaces the
        // main file's command: first an empty ExecStart=, then the new one.
        if (value.empty())
          unit.exec_start.clear();
        else
          unit.exec_start.push_back({value, file, number});
      } else if (key == "User") {
        // An empty User= is stored as an empty string, which differs from a unit that never sets
        // the key.
        unit.user = value;
      } else if (key == "DynamicUser") {
        unit.dynamic_user = unit_bool(value);
      }
    } else if (section == "Timer" || section == "Path") {
      if (key == "Unit" && !value.empty()) unit.activates = value;
    } else if (section == "Socket") {
      if (key == "Service" && !value.empty()) unit.activates = value;
    } else if (section == "Install") {
      install_seen = true;
      if (key == "WantedBy" || key == "RequiredBy" || key == "UpheldBy" || key == "Alias") {
        if (!value.empty()) install_other = true;
      } else if (key == "Also" && !value.empty()) {
        install_also = true;
      }
    }
  }
  // A text without [Install] leaves both flags as earlier texts set them. has_install is never
  // lowered here, and while it is true also_only is false: if the main file has only Also= and a
  // drop-in adds WantedBy=, the unit ends with has_install alone.
  if (install_seen) {
    if (install_other) unit.has_install = true;
    unit.also_only = !unit.has_install && install_also;
  }
}

const std::vector<std::string>& system_unit_dirs() {
  static const std::vector<std::string> DIRS = {"/etc/systemd/system", "/run/systemd/system",
                                                "/usr/local/lib/systemd/system",
                                                "/lib/systemd/system", "/usr/lib/systemd/system"};
  return DIRS;
}

std::vector<std::string> user_unit_dirs(const std::string& home) {
  std::vector<std::string> dirs;
  if (!home.empty()) dirs.push_back(join(home, ".config/systemd/user"));
  for (const char* d : {"/etc/systemd/user", "/run/systemd/user", "/usr/local/lib/systemd/user",
                        "/usr/lib/systemd/user", "/lib/systemd/user"})
    dirs.emplace_back(d);
  return dirs;
}

std::string template_of(const std::string& name) {
  const auto at = name.find('@');
  const auto dot = name.rfind('.');
  if (at == std::string::npos || dot == std::string::npos || dot < at || dot == at + 1) return "";
  return name.substr(0, at + 1) + name.substr(dot);
}

std::string suffix_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

LoadedUnit load_unit(const Host& host, const std::vector<std::string>& dirs,
                     const std::string& name, const linux_files::Account* owner) {
  LoadedUnit out;
  const std::string tmpl = template_of(name);
  auto owner_of = [&](const std::string& path) -> std::optional<unsigned> {
    if (below_home(path, owner)) return owner->uid;
    return std::nullopt;
  };
  // The full name is tried in every folder before the template, so an instance's own file in the
  // last folder beats a template in the first.
  for (const std::string& candidate : {name, tmpl}) {
    if (candidate.empty()) continue;
    for (const auto& dir : dirs) {
      const std::string path = join(dir, candidate);
      const std::string resolved = linux_files::resolve_links(host, path);
      // A mask ends the search, so it hides a real file of that name in a later folder, and no
      // drop-ins are read for it.
      if (resolved == "/dev/null") {
        out.found = out.masked = true;
        out.path = path;
        out.resolved = resolved;
        return out;
      }
      linux_files::FileText t = linux_files::read_text(host, path, owner_of(path));
      if (!t.ok && t.error.empty()) continue;  // not in this folder
      out.found = true;
      out.path = path;
      out.resolved = resolved;
      // A file that exists but cannot be read also ends the search; going on would report a
      // lower-priority file that this one overrides.
      if (!t.ok) {
        out.error = t.error;
        return out;
      }
      // Lines are reported in the file that holds them (an alias's target, say).
      apply_unit_text(t.text, resolved, out.unit);
      break;
    }
    if (out.found) break;
  }
  if (!out.found) return out;
  // Drop-ins: one file name once (the first folder wins), all applied by file name.
  std::map<std::string, std::string> dropins;
  // emplace keeps the first path seen for a file name, so a 10-a.conf in an earlier folder hides
  // one in a later folder. The map then sorts by name, so 20-b.conf is applied after 10-a.conf
  // whatever folders they are in.
  for (const std::string& base : {tmpl, name}) {
    if (base.empty()) continue;
    for (const auto& dir : dirs) {
      const std::string folder = join(dir, base + ".d");
      const auto listing = linux_files::list_dir(host, folder);
      for (const auto& e : listing.entries)
        if (e.name.ends_with(".conf") && linux_files::is_file_entry(host, folder, e))
          dropins.emplace(e.name, join(folder, e.name));
    }
  }
  for (const auto& [file_name, path] : dropins) {
    // An unreadable drop-in is noted and the others still apply, unlike the main file, whose
    // failure ends the load. One that has vanished since the listing is passed over.
    linux_files::FileText t = linux_files::read_text(host, path, owner_of(path));
    if (t.ok)
      apply_unit_text(t.text, linux_files::resolve_links(host, path), out.unit);
    else if (!t.error.empty())
      out.dropin_errors.emplace_back(path, t.error);
  }
  return out;
}

std::vector<Wanted> wanted_units(const Host& host, const std::string& dir) {
  std::vector<Wanted> out;
  const auto listing = linux_files::list_dir(host, dir);
  for (const auto& e : listing.entries) {
    if (!(e.name.ends_with(".wants") || e.name.ends_with(".requires") ||
          e.name.ends_with(".upholds")))
      continue;
    const std::string folder = join(dir, e.name);
    // A name without a dot has no unit suffix and is skipped. A unit linked from several folders
    // appears once for each link.
    for (const auto& link : linux_files::list_dir(host, folder).entries)
      if (link.name.find('.') != std::string::npos)
        out.push_back({link.name, join(folder, link.name)});
  }
  return out;
}

}  // namespace velarix::tools::systemd
