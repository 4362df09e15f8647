// check_autoruns on Linux: what boot, a login or a schedule starts, read from the files below
// the Host's root. Each entry's location is "<file>:<line>" of the line that runs something
// (a cron script or a unit without a line: the file itself).
#include <set>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_autoruns/check_autoruns.hpp"
#include "velarix_agent/tools/linux_files.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"
#include "velarix_agent/tools/systemd_units.hpp"

namespace velarix::tools {

namespace {

// The unit kinds that start something; targets, mounts, slices and the like run nothing
// themselves.
bool unit_runs_something(const std::string& suffix) {
  // The last three kinds run no command of their own; they start a service, which unit_entries
  // looks up to find the command.
  return suffix == ".service" || suffix == ".timer" || suffix == ".socket" || suffix == ".path";
}

}  // namespace

// Gives one entry per line that is not a variable setting, so "MAILTO=root" is left out. The
// command field holds the whole line, schedule included, because nothing is cut from it.
std::vector<json> linux_cron_entries(std::string_view text, const std::string& path,
                                     const std::string& name, const std::string& type) {
  std::vector<json> out;
  for (const auto& l : linux_files::content_lines(text))
    if (!linux_files::is_assignment(l.text))
      out.push_back(autorun_entry(name, l.text, linux_files::at_line(path, l.number), type));
  return out;
}

// Like linux_cron_entries, but for shell scripts: a line becomes an entry only when runs_command
// accepts it, so the rest of a startup script stays out of the list.
std::vector<json> linux_shell_entries(std::string_view text, const std::string& path,
                                      const std::string& name, const std::string& type) {
  std::vector<json> out;
  for (const auto& l : linux_files::content_lines(text, true))
    if (linux_files::runs_command(l.text))
      out.push_back(autorun_entry(name, l.text, linux_files::at_line(path, l.number), type));
  return out;
}

// Gives at most one entry per desktop file. Only keys under "[Desktop Entry]" count, so the Exec
// line of an extra "[Desktop Action ...]" group is not taken for the autostart command.
std::vector<json> linux_desktop_entries(std::string_view text, const std::string& path,
                                        const std::string& fallback_name, const std::string& type) {
  std::string group, name;
  // Keeps the line number with the command, since Name may come after Exec and the entry can be
  // built only once the whole file has been read.
  std::optional<linux_files::NumberedLine> exec;
  for (const auto& l : linux_files::content_lines(text)) {
    // Calling front() relies on content_lines giving no empty text.
    if (l.text.front() == '[') {
      group = l.text;
      continue;
    }
    if (group != "[Desktop Entry]") continue;
    // Splits at the first "=" only: "Exec=env A=b app" gives the key "Exec" and the value "env A=b
    // app". A translated key such as "Name[de]" stays a different key and does not replace the
    // name.
    const auto eq = l.text.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = text::strip(l.text.substr(0, eq));
    const std::string value = text::strip(l.text.substr(eq + 1));
    if (key == "Exec") exec = linux_files::NumberedLine{l.number, value};
    if (key == "Name") name = value;
  }
  std::vector<json> out;
  // A file without an Exec line in the main group starts no command and gives no entry. If Exec is
  // repeated, the last one has overwritten the others.
  if (exec)
    out.push_back(autorun_entry(name.empty() ? fallback_name : name, exec->text,
                                linux_files::at_line(path, exec->number), type));
  return out;
}

// One line may name several libraries, and each becomes its own entry with the library path as
// both name and command.
std::vector<json> linux_preload_entries(std::string_view text, const std::string& path) {
  std::vector<json> out;
  for (const auto& l : linux_files::content_lines(text)) {
    // Colons separate libraries just as blanks do, so they are turned into blanks before
    // splitting: "/lib/a.so:/lib/b.so" gives two entries with the same line number.
    std::string line = l.text;
    for (char& c : line)
      if (c == ':') c = ' ';
    for (const auto& lib : split_white(line)) {
      // A word starting with "#" begins a trailing comment, so the rest of the line names no
      // libraries.
      if (lib.front() == '#') break;
      out.push_back(autorun_entry(lib, lib, linux_files::at_line(path, l.number), "ld_preload"));
    }
  }
  return out;
}

// Picks the programs out of RUN assignments by scanning the text, without parsing the rest of the
// rule. Rules have no names, so the file name serves as the entry's name, and one rule can give
// several entries.
std::vector<json> linux_udev_entries(std::string_view text, const std::string& path) {
  std::vector<json> out;
  const std::string file_name = std::filesystem::path(path).filename().string();
  for (const auto& l : linux_files::content_lines(text, true)) {
    const std::string& s = l.text;
    for (std::size_t pos = s.find("RUN"); pos != std::string::npos; pos = s.find("RUN", pos + 3)) {
      // A key of its own: at the start or after a separator (not "XRUN", not in a value).
      if (pos > 0 && s[pos - 1] != ',' && s[pos - 1] != ' ' && s[pos - 1] != '\t') continue;
      // Trace for RUN+="/bin/x" at the start of a line: i is 3 at "+", moves to 4 at "=", then to
      // 5 at the opening quote. The closing quote is at 12, so substr(6, 6) gives /bin/x.
      std::size_t i = pos + 3;
      // Steps over an optional type in braces, as in RUN{program}, to reach the operator.
      if (i < s.size() && s[i] == '{') {
        const auto close = s.find('}', i);
        if (close == std::string::npos) break;
        i = close + 1;
      }
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      // Assignments only: "+=", "=", ":=", "-="; "==" and "!=" compare.
      if (i < s.size() && (s[i] == '+' || s[i] == ':' || s[i] == '-')) ++i;
      // Also rejects a key at the very end of the line, where there is no operator left to read.
      if (i >= s.size() || s[i] != '=' || (i + 1 < s.size() && s[i + 1] == '=')) continue;
      if (s[i - 1] == '!') continue;
      ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      // Only a value in double quotes is taken. Without the opening or the closing quote there is
      // no clear end to the command, so no entry is made.
      if (i >= s.size() || s[i] != '"') continue;
      const auto end = s.find('"', i + 1);
      if (end == std::string::npos) continue;
      out.push_back(autorun_entry(file_name, s.substr(i + 1, end - i - 1),
                                  linux_files::at_line(path, l.number), "udev_rule"));
      pos = end;
    }
  }
  return out;
}

namespace {

// Gathers every Linux source into one list. The source methods add entries and error entries to
// out_ in the order collect calls them, so a source that cannot be read leaves an error entry and
// does not stop the ones after it. An object serves one collect call, because the list is moved
// out at the end.
class LinuxAutoruns {
 public:
  explicit LinuxAutoruns(const Host& host)
      : host_(host), homes_(linux_files::home_accounts(host)) {}

  // The order of these calls is the order of the entries in the result. A nullptr account marks a
  // system file that belongs to no home.
  json collect() {
    systemd_system();
    systemd_user();
    crontabs();
    line_file("/etc/anacrontab", "anacrontab", "anacron", nullptr, &linux_cron_entries);
    line_file("/etc/rc.local", "rc.local", "rc_local", nullptr, &linux_shell_entries);
    xdg_autostart();
    shell_startup();
    preload();
    udev();
    json r = json::object();
    // Read before out_ is moved away on the next line, when its size would no longer be the count.
    // Error entries are counted too.
    r["total_autoruns"] = out_.size();
    r["autoruns"] = std::move(out_);
    return r;
  }

 private:
  using Parser = std::vector<json> (*)(std::string_view, const std::string&, const std::string&,
                                       const std::string&);

  // Gives read_text the uid of the home's user for files in a home, and no uid for system files.
  std::optional<unsigned> owner_of(const linux_files::Account* a) const {
    return a ? std::optional<unsigned>(a->uid) : std::nullopt;
  }

  void add(std::vector<json> entries) {
    for (auto& e : entries) out_.push_back(std::move(e));
  }

  // A file read whole; a file that does not exist adds nothing, one that cannot be read
  // (or is over the cap) an error entry.
  std::optional<std::string> read(const std::string& path, const linux_files::Account* home_user) {
    // There are three outcomes: ok with the text, not ok with a reason, and not ok with an empty
    // reason, which means the file is absent.
    auto t = linux_files::read_text(host_, path, owner_of(home_user));
    if (t.ok) return std::move(t.text);
    if (!t.error.empty()) out_.push_back(linux_files::error_entry(path, t.error));
    return std::nullopt;
  }

  // Joins read and a parser for formats that are handled line by line. The parser is a plain
  // function pointer, so only functions with the exact Parser signature fit; the desktop file is
  // parsed elsewhere because it needs a fallback name.
  void line_file(const std::string& path, const std::string& name, const std::string& type,
                 const linux_files::Account* home_user, Parser parse) {
    if (auto text = read(path, home_user)) add(parse(*text, path, name, type));
  }

  // The files of a folder (links to files included), by name; a folder that cannot be
  // listed is an error entry.
  std::vector<std::string> files_in(const std::string& dir, std::string_view suffix = "") {
    std::vector<std::string> names;
    const auto listing = linux_files::list_dir(host_, dir);
    // An error does not end the method: whatever entries came with the listing are still looked
    // at. The default empty suffix matches every name.
    if (!listing.error.empty()) out_.push_back(linux_files::error_entry(dir, listing.error));
    for (const auto& e : listing.entries)
      if (e.name.ends_with(suffix) && linux_files::is_file_entry(host_, dir, e))
        names.push_back(e.name);
    return names;
  }

  // One enabled unit: what it runs, from its unit file or the service it activates.
  void unit_entries(const std::vector<std::string>& dirs, const systemd::Wanted& w,
                    const std::string& type, const linux_files::Account* home_user) {
    // The kind is checked by name first, so targets and mounts are dropped without reading their
    // files.
    const std::string suffix = systemd::suffix_of(w.unit);
    if (!unit_runs_something(suffix)) return;
    systemd::LoadedUnit unit = systemd::load_unit(host_, dirs, w.unit, home_user);
    if (!unit.found) {
      // A link to a unit none of the folders holds: the link is all there is.
      out_.push_back(
          autorun_entry(w.unit, linux_files::resolve_links(host_, w.link), w.link, type));
      return;
    }
    if (!unit.error.empty()) {
      out_.push_back(linux_files::error_entry(unit.path, unit.error));
      return;
    }
    // A drop-in that cannot be read is reported, but the unit itself is still followed.
    for (const auto& [path, reason] : unit.dropin_errors)
      out_.push_back(linux_files::error_entry(path, reason));
    if (unit.masked) return;  // masked: it does not start
    std::string kind_type = type;
    // Timers, sockets and paths name the service they start, or by default share its stem:
    // "backup.timer" without a setting leads to "backup.service". Only timers change the entry's
    // type; sockets and paths keep the type passed in.
    if (suffix != ".service") {
      const std::string stem = w.unit.substr(0, w.unit.size() - suffix.size());
      const std::string service = unit.unit.activates.value_or(stem + ".service");
      if (suffix == ".timer")
        kind_type = type == "systemd_unit" ? "systemd_timer" : "systemd_user_timer";
      // Replaces the loaded unit with the service, so below this point unit.path and the commands
      // are the service's, while the entry's name stays the enabled unit's.
      unit = systemd::load_unit(host_, dirs, service, home_user);
      if (!unit.error.empty()) {
        out_.push_back(linux_files::error_entry(unit.path, unit.error));
        return;
      }
      // The timer or socket is enabled, but its service cannot start, so it is listed with an
      // empty command at the place of its link.
      if (!unit.found || unit.masked) {
        out_.push_back(autorun_entry(w.unit, "", w.link, kind_type));
        return;
      }
    }
    // A service with no start command is still listed, with an empty command and the unit file as
    // its location.
    if (unit.unit.exec_start.empty()) {
      out_.push_back(autorun_entry(w.unit, "", unit.path, kind_type));
      return;
    }
    // A unit can have several start commands, and each gives an entry. The location comes from the
    // file and line stored with the command, not from unit.path.
    for (const auto& x : unit.unit.exec_start)
      out_.push_back(
          autorun_entry(w.unit, x.command, linux_files::at_line(x.file, x.line), kind_type));
  }

  // The scan folders are searched for enabling links and the dirs folders for the unit files
  // behind them. The set seen keeps a unit wanted from several places to one entry, and the first
  // link found wins.
  void wanted_in(const std::vector<std::string>& scan, const std::vector<std::string>& dirs,
                 const std::string& type, const linux_files::Account* home_user,
                 std::set<std::string>& seen) {
    for (const auto& dir : scan)
      for (const auto& w : systemd::wanted_units(host_, dir))
        if (seen.insert(w.unit).second) unit_entries(dirs, w, type, home_user);
  }

  void systemd_system() {
    std::set<std::string> seen;
    wanted_in(systemd::system_unit_dirs(), systemd::system_unit_dirs(), "systemd_unit", nullptr,
              seen);
  }

  void systemd_user() {
    // Units enabled for every user (systemctl --global), then each home's own.
    const auto shared = systemd::user_unit_dirs("");
    // This set is not shared with the homes, so a unit enabled both for everyone and by one user
    // is listed for each.
    std::set<std::string> global;
    wanted_in(shared, shared, "systemd_user_unit", nullptr, global);
    for (const auto& a : homes_) {
      const auto dirs = systemd::user_unit_dirs(a.home);
      std::set<std::string> seen;
      // Only the first folder, the home's own, is scanned for links, or the shared ones would be
      // listed again for each home. All of dirs is still used to find the unit file.
      wanted_in({dirs.front()}, dirs, "systemd_user_unit", &a, seen);
    }
  }

  void crontabs() {
    line_file("/etc/crontab", "crontab", "system_cron", nullptr, &linux_cron_entries);
    for (const auto& f : files_in("/etc/cron.d"))
      line_file(linux_files::join("/etc/cron.d", f), f, "system_cron", nullptr,
                &linux_cron_entries);
    // Users' crontabs: Debian's crontabs/ folder, and the files straight in the spool folder
    // (cronie). Named by their user.
    for (const auto& f : files_in("/var/spool/cron"))
      line_file(linux_files::join("/var/spool/cron", f), f, "cron", nullptr, &linux_cron_entries);
    for (const auto& f : files_in("/var/spool/cron/crontabs"))
      line_file(linux_files::join("/var/spool/cron/crontabs", f), f, "cron", nullptr,
                &linux_cron_entries);
    // run-parts folders: every file is a script that runs.
    for (const char* period : {"hourly", "daily", "weekly", "monthly"}) {
      const std::string dir = std::string("/etc/cron.") + period;
      for (const auto& f : files_in(dir)) {
        if (f.front() == '.') continue;  // .placeholder
        const std::string path = linux_files::join(dir, f);
        // The script is not opened: its path is both command and location, with no line number.
        out_.push_back(autorun_entry(f, path, path, "cron_script"));
      }
    }
  }

  void xdg_autostart() {
    auto folder = [&](const std::string& dir, const linux_files::Account* home_user) {
      for (const auto& f : files_in(dir, ".desktop")) {
        const std::string path = linux_files::join(dir, f);
        // The name is known to end in ".desktop", 8 characters, so the subtraction cannot go below
        // zero: "applet.desktop" gives the fallback name "applet".
        if (auto text = read(path, home_user))
          add(linux_desktop_entries(*text, path, f.substr(0, f.size() - 8), "xdg_autostart"));
      }
    };
    folder("/etc/xdg/autostart", nullptr);
    for (const auto& a : homes_) folder(linux_files::join(a.home, ".config/autostart"), &a);
  }

  void shell_startup() {
    for (const auto& f : files_in("/etc/profile.d", ".sh"))
      line_file(linux_files::join("/etc/profile.d", f), f, "shell_startup", nullptr,
                &linux_shell_entries);
    static const char* const FILES[] = {".profile", ".bash_profile", ".bash_login", ".bashrc",
                                        ".zshenv",  ".zprofile",     ".zshrc",      ".zlogin"};
    // Each name is tried in each home, whichever shell the user has; absent files add nothing.
    for (const auto& a : homes_)
      for (const char* f : FILES)
        line_file(linux_files::join(a.home, f), f, "shell_startup", &a, &linux_shell_entries);
  }

  void preload() {
    if (auto text = read("/etc/ld.so.preload", nullptr))
      add(linux_preload_entries(*text, "/etc/ld.so.preload"));
  }

  void udev() {
    // A file name in an earlier folder hides the same name in the later ones.
    std::set<std::string> seen;
    // The folders are in order of precedence, so changing their order changes which copy of a
    // rules file is reported.
    for (const char* dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                            "/lib/udev/rules.d", "/usr/lib/udev/rules.d"})
      for (const auto& f : files_in(dir, ".rules"))
        if (seen.insert(f).second) {
          // The name is already in seen here, so a file that cannot be read or holds no RUN still
          // hides its namesakes in later folders.
          const std::string path = linux_files::join(dir, f);
          if (auto text = read(path, nullptr)) add(linux_udev_entries(*text, path));
        }
  }

  // A reference, so the Host must outlive this object.
  const Host& host_;
  // Filled once in the constructor. Pointers to its elements are passed around as home_user, so it
  // must not grow or shrink while collect runs.
  std::vector<linux_files::Account> homes_;
  json out_ = json::array();
};

}  // namespace

// The object lives for this one call, which fits its single use.
json CheckAutorunsTool::_collect_linux(const Host& host) { return LinuxAutoruns(host).collect(); }

}  // namespace velarix::tools
