// check_services on Linux: systemd's services. With systemd running, systemctl (the
// system's own interface) names the units and shows their states; without it (containers,
// chroots) the unit files on disk are read and the running state is "unknown". SysV init
// scripts that no unit replaces are listed too.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <set>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_services/check_services.hpp"
#include "velarix_agent/tools/linux_files.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"
#include "velarix_agent/tools/systemd_units.hpp"

namespace velarix::tools {

namespace {

// These names must match the keys parse_systemctl_show tests; one added here alone is read and
// ignored. Id is required, since a block without it is dropped.
constexpr const char* SYSTEMCTL_PROPERTIES =
    "--property=Id,Description,LoadState,ActiveState,SubState,UnitFileState,MainPID,User,"
    "DynamicUser";

bool is_template_unit(const std::string& name) { return name.ends_with("@.service"); }

// systemd's active state in the words the state filter knows.
std::string service_status_word(const std::string& active_state) {
  // A service that reloads is still up, so it counts as running.
  if (active_state == "active" || active_state == "reloading" || active_state == "refreshing")
    return "running";
  if (active_state == "inactive" || active_state == "failed") return "stopped";
  if (active_state == "activating") return "start_pending";
  if (active_state == "deactivating") return "stop_pending";
  // Any other word is passed on unchanged. Neither "running" nor "stopped" then keeps the entry,
  // only a filter that keeps everything.
  return active_state.empty() ? "unknown" : active_state;
}

// An explicit user wins over a dynamic one. With no user set, a dynamic "web.service" gives "web"
// and a plain one gives "root".
std::string service_user(const LinuxService& s) {
  if (!s.user.empty()) return s.user;
  // A dynamic user is named after the unit; otherwise the system manager runs it as root.
  if (s.dynamic_user)
    return s.name.ends_with(".service") ? s.name.substr(0, s.name.size() - 8) : s.name;
  return "root";
}

}  // namespace

// Fills one service line by line and stores it when a blank line or the end of the output closes
// the block. Unknown keys are skipped, and the order of the keys does not matter.
std::vector<LinuxService> parse_systemctl_show(std::string_view output) {
  std::vector<LinuxService> out;
  LinuxService cur;
  bool any = false;
  // Drops a block that has no Id. The reset gives the next unit fresh fields, so a value the next
  // block lacks is not carried over from this one, and several blank lines in a row do no harm.
  auto flush = [&] {
    if (any && !cur.name.empty()) out.push_back(std::move(cur));
    cur = LinuxService{};
    any = false;
  };
  for (const auto& line : output_lines(output)) {
    if (text::trim_ascii(line).empty()) {
      flush();
      continue;
    }
    // Splits at the first "=" only, so "Description=a=b" keeps the value "a=b".
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    any = true;
    if (key == "Id")
      cur.name = value;
    else if (key == "Description")
      cur.description = value;
    else if (key == "LoadState")
      cur.load_state = value;
    else if (key == "ActiveState")
      cur.active_state = value;
    else if (key == "SubState")
      cur.sub_state = value;
    else if (key == "UnitFileState")
      cur.unit_file_state = value;
    else if (key == "User")
      cur.user = value;
    else if (key == "DynamicUser")
      cur.dynamic_user = value == "yes";
    else if (key == "MainPID") {
      const auto pid = parse_int_text(value);
      // systemd reports MainPID=0 for a unit without a main process; pid then stays unset and
      // becomes null in the result.
      if (pid && *pid > 0) cur.pid = *pid;
    }
  }
  // The last block need not be followed by a blank line, so it is stored here.
  flush();
  return out;
}

std::vector<std::string> systemctl_unit_names(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& line : output_lines(output)) {
    auto fields = split_white(line);
    // Failed and missing units carry a mark before the name ("●", or "*" without UTF-8).
    if (!fields.empty() && (fields[0] == "\xe2\x97\x8f" || fields[0] == "*"))
      fields.erase(fields.begin());
    // The empty test must come first, because a line holding only a mark has no field left. The
    // dot test drops words that cannot be unit names, as those always end in a type suffix.
    if (fields.empty() || fields[0].find('.') == std::string::npos || is_template_unit(fields[0]))
      continue;
    out.push_back(fields[0]);
  }
  return out;
}

// Works in three steps: collect unit names from the unit folders and the wants/requires links,
// load each unit to work out its enabled state, then add the init scripts that no collected unit
// covers. `seen` carries the names from the first step to the last.
std::vector<LinuxService> disk_services(const Host& host) {
  const auto& dirs = systemd::system_unit_dirs();
  std::vector<std::string> names;
  std::set<std::string> seen;
  bool have_systemd = false;
  for (const auto& dir : dirs) {
    const auto listing = linux_files::list_dir(host, dir);
    // True as soon as one unit folder exists, even though systemd is not running. It decides below
    // whether init scripts are named as units or by their file name.
    have_systemd = have_systemd || listing.exists;
    // seen.insert comes last in the test, so a folder called "x.service" is not recorded and
    // cannot hide a real file of that name in a later folder. A name found in several folders is
    // listed once, and load_unit gets the whole folder list to find its file.
    for (const auto& e : listing.entries)
      if (e.name.ends_with(".service") && !is_template_unit(e.name) &&
          (e.kind == walk::Kind::file || e.kind == walk::Kind::symlink) &&
          seen.insert(e.name).second)
        names.push_back(e.name);
  }
  // Enabled: linked from a wants/requires folder of the configuration (/etc) or of this
  // boot (/run). Instances exist only as such links ("getty@tty1.service").
  std::set<std::string> enabled, runtime;
  for (const auto& w : systemd::wanted_units(host, "/etc/systemd/system")) enabled.insert(w.unit);
  for (const auto& w : systemd::wanted_units(host, "/run/systemd/system")) runtime.insert(w.unit);
  for (const auto* which : {&enabled, &runtime})
    for (const auto& n : *which)
      if (n.ends_with(".service") && !systemd::template_of(n).empty() && seen.insert(n).second)
        names.push_back(n);

  // The added slash makes this a test for whole folder names:
  // "/etc/systemd/system.control/x.service" is not below "/etc/systemd/system".
  auto in_unit_dir = [&](const std::string& path) {
    for (const auto& d : dirs)
      if (path.rfind(d + "/", 0) == 0) return true;
    return false;
  };
  std::vector<LinuxService> out;
  for (const auto& name : names) {
    const systemd::LoadedUnit u = systemd::load_unit(host, dirs, name);
    LinuxService s;
    s.name = name;
    // The disk cannot tell what runs. As "unknown" is neither "running" nor "stopped", these
    // services appear only under a state filter that keeps everything, not under the default.
    s.active_state = s.sub_state = "unknown";
    s.load_state = u.masked ? "masked" : !u.error.empty() ? "error" : "loaded";
    s.description = u.unit.description;
    s.user = u.unit.user.value_or("");
    s.dynamic_user = u.unit.dynamic_user;
    // The file name behind any links, used to tell an alias from a unit that is merely linked
    // under its own name.
    const std::string target = std::filesystem::path(u.resolved).filename().string();
    // The first match wins, so the order matters. A "sshd.service" that links to "ssh.service" in
    // a unit folder is an alias even when a wants link names it. An instance that resolves to its
    // own template is not an alias. A unit whose file lies outside the unit folders, say in /opt,
    // is "linked" only if nothing enables it. The install section is consulted last.
    if (u.masked)
      s.unit_file_state = "masked";
    else if (u.path != u.resolved && in_unit_dir(u.resolved) && target != name &&
             target != systemd::template_of(name))
      s.unit_file_state = "alias";
    else if (enabled.count(name))
      s.unit_file_state = "enabled";
    else if (runtime.count(name))
      s.unit_file_state = "enabled-runtime";
    else if (u.path != u.resolved && !in_unit_dir(u.resolved))
      s.unit_file_state = "linked";
    else if (u.unit.has_install)
      s.unit_file_state = "disabled";
    else if (u.unit.also_only)
      s.unit_file_state = "indirect";
    else
      s.unit_file_state = "static";
    out.push_back(std::move(s));
  }

  // SysV init scripts: systemd's generator turns those without a unit of their name (less
  // ".sh") into services; without systemd they are the services.
  std::set<std::string> started;  // scripts with a start link in a multi-user runlevel
  // Only links that start with "S" start a script; "K" links stop it and are skipped.
  for (const char* level : {"/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d", "/etc/rc5.d"})
    for (const auto& e : linux_files::list_dir(host, level).entries) {
      // Starts after the "S" and skips the sequence number, so "S20ssh" records "ssh".
      std::size_t i = 1;
      if (e.name.size() < 2 || e.name[0] != 'S') continue;
      while (i < e.name.size() && std::isdigit(static_cast<unsigned char>(e.name[i]))) ++i;
      started.insert(e.name.substr(i));
    }
  // Helper files commonly found in init.d that are not services themselves.
  static const std::set<std::string> NOT_SERVICES = {"README", "skeleton", "rc", "rcS",
                                                     "functions"};
  for (const auto& e : linux_files::list_dir(host, "/etc/init.d").entries) {
    if (e.name.front() == '.' || NOT_SERVICES.count(e.name) ||
        !linux_files::is_file_entry(host, "/etc/init.d", e))
      continue;
    // The suffix is dropped for the comparison with unit names: "foo.sh" is covered by
    // "foo.service".
    const std::string stem = e.name.ends_with(".sh") ? e.name.substr(0, e.name.size() - 3) : e.name;
    if (have_systemd && seen.count(stem + ".service")) continue;
    LinuxService s;
    s.name = have_systemd ? stem + ".service" : e.name;
    s.load_state = "sysv";
    s.active_state = s.sub_state = "unknown";
    // Looks up the full file name, not the stem, because the runlevel links keep it: "S01foo.sh"
    // was recorded as "foo.sh".
    s.unit_file_state = started.count(e.name) ? "enabled" : "disabled";
    const auto t = linux_files::read_text(host, linux_files::join("/etc/init.d", e.name));
    for (const auto& l : output_lines(t.text)) {
      const std::string line = text::strip(l);
      constexpr std::string_view KEY = "# Short-Description:";
      // Takes the first such header line. Without one the description stays empty, and
      // linux_service_entries shows the name instead.
      if (line.rfind(KEY, 0) == 0) {
        s.description = text::strip(line.substr(KEY.size()));
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Serves both sources, systemctl and the disk, so the two give entries with the same keys.
json linux_service_entries(const std::vector<LinuxService>& services, const json& state,
                           const std::string& name_filter) {
  std::vector<json> kept;
  std::vector<std::string> keys;
  for (const auto& s : services) {
    // The filter sees the mapped word, while the entry also keeps systemd's own: a "failed" unit
    // passes "stopped" and still shows active_state "failed".
    const std::string status = service_status_word(s.active_state);
    if (!state_keeps(state, status)) continue;
    const std::string display = s.description.empty() ? s.name : s.description;
    std::string lower = text::to_lower(s.name);
    // A hit in either the name or the displayed description is enough; only a miss in both drops
    // the service.
    if (!name_filter.empty() && lower.find(name_filter) == std::string::npos &&
        text::to_lower(display).find(name_filter) == std::string::npos)
      continue;
    json e = json::object();
    e["name"] = s.name;
    e["display_name"] = display;
    e["status"] = status;
    e["start_type"] = s.unit_file_state;
    e["pid"] = s.pid ? json(*s.pid) : json(nullptr);
    e["username"] = service_user(s);
    e["load_state"] = s.load_state;
    e["active_state"] = s.active_state;
    e["sub_state"] = s.sub_state;
    kept.push_back(std::move(e));
    keys.push_back(std::move(lower));
  }
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), 0);
  // Entries with equal keys keep their input order, so the same input gives the same list.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  json out = json::array();
  for (std::size_t i : order) out.push_back(std::move(kept[i]));
  return out;
}

namespace {

// One systemctl run: its output as text (undecodable bytes replaced), or the error result.
struct SystemctlOutput {
  std::string text;
  // When this is set, text is empty, so callers must test it first.
  std::optional<json> error;
};

// Turns both an exception from the runner and a non-zero exit into an error result, so callers
// have one thing to check.
SystemctlOutput run_systemctl(const Host& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv{host.program("systemctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  SystemctlOutput out;
  RunResult r;
  try {
    RunOptions o;
    // The limit holds for each run, and one request can make three of them.
    o.timeout = std::chrono::seconds(15);
    o.creation_flags = NO_WINDOW(host);
    r = host.runner->run(argv, o);
  } catch (const std::exception& e) {
    out.error = json{{"error", "systemctl failed: " + net::error_text(e)}};
    return out;
  }
  if (r.exit_code != 0) {
    out.error =
        json{{"error", "systemctl failed: " + text::strip(text::utf8_replace(r.stderr_bytes))}};
    return out;
  }
  // The line parsers expect text with plain newlines, so the bytes are decoded and normalised
  // here, once for all callers.
  out.text = text::normalize_newlines(text::utf8_replace(r.stdout_bytes));
  return out;
}

}  // namespace

// With systemd it takes up to three systemctl runs: two to gather names and one to show all units
// at once. If any of them fails, the error is returned in place of a partial list.
json CheckServicesTool::_execute_linux(const Host& host, const json& state,
                                       const std::string& name_filter) {
  std::vector<LinuxService> services;
  // sd_booted(3): systemd runs when its runtime folder exists.
  if (linux_files::list_dir(host, "/run/systemd/system").exists) {
    const SystemctlOutput loaded = run_systemctl(
        host, {"list-units", "--type=service", "--all", "--plain", "--no-legend", "--no-pager"});
    if (loaded.error) return *loaded.error;
    const SystemctlOutput files = run_systemctl(
        host, {"list-unit-files", "--type=service", "--plain", "--no-legend", "--no-pager"});
    if (files.error) return *files.error;
    // The loaded units, then the unit files that are not loaded (disabled ones, say).
    std::vector<std::string> names;
    // Most loaded units also have a unit file and appear in both listings; each name must go to
    // "show" only once.
    std::set<std::string> seen;
    for (const SystemctlOutput* listing : {&loaded, &files})
      for (auto& n : systemctl_unit_names(listing->text))
        if (seen.insert(n).second) names.push_back(std::move(n));
    // "systemctl show" without a unit prints the properties of the manager itself, so it must not
    // run with an empty list.
    if (!names.empty()) {
      // The "--" ends the options, so a unit name that begins with a dash is not read as one.
      std::vector<std::string> args{"show", "--no-pager", SYSTEMCTL_PROPERTIES, "--"};
      args.insert(args.end(), names.begin(), names.end());
      const SystemctlOutput shown = run_systemctl(host, args);
      if (shown.error) return *shown.error;
      services = parse_systemctl_show(shown.text);
    }
  } else {
    services = disk_services(host);
  }
  json list = linux_service_entries(services, state, name_filter);
  json r = json::object();
  // The size after filtering, taken before the list is moved away.
  r["total_services"] = list.size();
  r["filter"] = state;
  r["services"] = std::move(list);
  return r;
}

}  // namespace velarix::tools
