// check_updates on Linux: the pending upgrades as the package manager computes them from the
// lists it already holds (apt-get's simulation; dnf or yum from their cache only), never a
// refresh and never a change; the newest installs from dpkg's log (apt's history.log where
// there is no dpkg.log); Debian's reboot mark.
#include <algorithm>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_updates/check_updates.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

namespace {

constexpr std::size_t UPD_RECENT_INSTALLS = 5;               // as many as the other branches list
constexpr std::size_t UPD_MAX_LOG_BYTES = 64 * 1024 * 1024;  // dpkg.log, history.log

bool upd_starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool upd_mentions_security(std::string_view s) {
  return text::to_lower(s).find("security") != std::string::npos;
}

json upd_update_entry(const std::string& label, const std::string& title, bool security) {
  json e = json::object();
  e["label"] = label;
  e["title"] = title;
  e["security"] = security;
  return e;
}

// "2025-06-24  14:36:25" -> "2025-06-24 14:36:25"
std::string upd_single_spaced(std::string_view s) {
  std::string out;
  for (const auto& w : split_white(s)) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

json apt_simulated_upgrades(std::string_view output) {
  // Inst openssl [3.0.11-1~deb12u2] (3.0.13-1~deb12u1 Debian-Security:12/stable-security [amd64])
  // A package without "[installed version]" is a new one pulled in, not an update.
  json out = json::array();
  for (const std::string& raw : output_lines(output)) {
    const std::string line = text::strip(raw);
    if (!upd_starts_with(line, "Inst ")) continue;
    const auto words = split_white(line);
    if (words.size() < 3 || words[2].empty() || words[2].front() != '[') continue;
    const auto open = line.find(" (");
    std::string origins;
    if (open != std::string::npos) {
      const auto close = line.find(')', open);
      const std::string inside =
          line.substr(open + 2, (close == std::string::npos ? line.size() : close) - open - 2);
      const auto space = inside.find(' ');  // after the candidate version
      origins = space == std::string::npos ? "" : inside.substr(space + 1);
    }
    out.push_back(upd_update_entry(words[1], line, upd_mentions_security(origins)));
  }
  return out;
}

std::string apt_summary_line(std::string_view output) {
  for (const std::string& raw : output_lines(output)) {
    const std::string line = text::strip(raw);
    if (line.find(" upgraded, ") != std::string::npos &&
        line.find(" newly installed") != std::string::npos)
      return line;
  }
  return "";
}

json dnf_check_update_entries(std::string_view output) {
  // kernel.x86_64    5.14.0-362.13.1.el9_3    baseos
  // A long name stands alone on its line, the version and repository follow on the next.
  json out = json::array();
  std::string pending;
  for (const std::string& raw : output_lines(output)) {
    const std::string line = text::strip(raw);
    if (line.empty()) continue;
    if (upd_starts_with(line, "Obsoleting Packages") || upd_starts_with(line, "Security:")) break;
    auto words = split_white(line);
    if (!pending.empty() && words.size() == 2) {
      words.insert(words.begin(), pending);
    } else if (words.size() == 1 && words[0].find('.') != std::string::npos) {
      pending = words[0];
      continue;
    }
    pending.clear();
    if (words.size() != 3 || words[0].find('.') == std::string::npos) continue;
    out.push_back(upd_update_entry(words[0], words[0] + " " + words[1] + " " + words[2],
                                   upd_mentions_security(words[2])));
  }
  return out;
}

std::vector<std::string> dpkg_log_installs(std::string_view log) {
  // 2026-12-16 23:12:50 upgrade libc-bin:amd64 2.36-9+deb12u13 2.36-9+deb12u14
  std::vector<std::string> out;
  for (const std::string& raw : output_lines(log)) {
    const std::string line = text::strip(raw);
    const auto words = split_white(line, 4);
    if (words.size() < 4 || (words[2] != "install" && words[2] != "upgrade")) continue;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> apt_history_installs(std::string_view log) {
  std::vector<std::string> out;
  std::string date;
  for (const std::string& raw : output_lines(log)) {
    const std::string line = text::strip(raw);
    if (upd_starts_with(line, "Start-Date:")) {
      date = upd_single_spaced(std::string_view(line).substr(11));
      continue;
    }
    std::string action;
    if (upd_starts_with(line, "Install:"))
      action = "install";
    else if (upd_starts_with(line, "Upgrade:"))
      action = "upgrade";
    else
      continue;
    // Install: a:amd64 (1.0), b:amd64 (2.0, automatic)   Upgrade: c:amd64 (1.0, 1.1)
    const std::string list = line.substr(line.find(':') + 1);
    std::size_t at = 0;
    while (at < list.size()) {
      const auto open = list.find('(', at);
      if (open == std::string::npos) break;
      const auto close = list.find(')', open);
      if (close == std::string::npos) break;
      const std::string package = text::strip(std::string_view(list).substr(at, open - at));
      auto versions = split_on(std::string_view(list).substr(open + 1, close - open - 1), ",");
      for (auto& v : versions) v = text::strip(v);
      std::string entry = date + " " + action + " " + package;
      if (action == "upgrade" && versions.size() >= 2)
        entry += " " + versions[0] + " " + versions[1];
      else if (!versions.empty())
        entry += " <none> " + versions[0];
      if (!package.empty()) out.push_back(upd_single_spaced(entry));
      at = close + 1;
      while (at < list.size() && (list[at] == ',' || list[at] == ' ')) ++at;
    }
  }
  return out;
}

namespace {

bool upd_exists(const Host& host, const std::string& path) {
  std::error_code ec;
  return file::status(host.in_root(path), true, ec).has_value();
}

// apt-get's simulation of a full upgrade from the lists already on disk. It takes no lock in
// simulation; what it would still write is switched off: the two cache files, and the
// planner's log (/var/log/apt/eipp.log.xz, written even when it only simulates). A test root
// moves every folder apt reads below it.
std::vector<std::string> upd_apt_argv(const Host& host) {
  std::vector<std::string> argv = {host.program("apt-get"), "-s", "-q"};
  for (const char* option : {"Debug::NoLocking=1", "Dir::Cache::pkgcache=",
                             "Dir::Cache::srcpkgcache=", "Dir::Log::Planner="}) {
    argv.push_back("-o");
    argv.push_back(option);
  }
  if (!host.fs_root.empty() && host.fs_root != "/") {
    const std::pair<const char*, const char*> dirs[] = {
        {"Dir::Etc", "/etc/apt"},
        {"Dir::State", "/var/lib/apt"},
        {"Dir::Cache", "/var/cache/apt"},
        {"Dir::State::status", "/var/lib/dpkg/status"},
    };
    for (const auto& [option, path] : dirs) {
      argv.push_back("-o");
      argv.push_back(std::string(option) + "=" + host.in_root(path).string());
    }
  }
  argv.push_back("dist-upgrade");
  return argv;
}

json upd_failed(const std::string& why) {
  json r = json::object();
  r["error"] = why;
  r["platform"] = "linux";
  return r;
}

// The lines of a log, oldest first, from its rotated copy and itself; a log over the cap or
// unreadable adds its error text to `errors`.
std::vector<std::string> upd_log_lines(const Host& host, const std::string& path,
                                       std::vector<std::string> (*parse)(std::string_view),
                                       std::vector<std::string>& errors, bool& found) {
  std::vector<std::string> all;
  for (const std::string& p : {path + ".1", path}) {
    const file::ReadResult r = file::read_capped(host.in_root(p), UPD_MAX_LOG_BYTES);
    if (r.ok()) {
      found = true;
      for (auto& line : parse(text::utf8_replace(r.data))) all.push_back(std::move(line));
    } else if (r.status == file::ReadResult::Status::too_large) {
      found = true;
      errors.push_back(p + ": larger than 64 MiB, skipped");
    } else if (r.status == file::ReadResult::Status::not_regular) {
      errors.push_back(p + ": not a regular file");
    } else if (r.error != std::errc::no_such_file_or_directory &&
               r.error != std::errc::not_a_directory) {
      errors.push_back(p + ": " + file::error_text(r.error));
    }
  }
  return all;
}

// The five newest installs, newest first; error entries after them.
json upd_recent_installs(const Host& host, bool rpm) {
  std::vector<std::string> errors;
  bool found = false;
  std::vector<std::string> lines;
  if (rpm) {
    // 2024-01-09T10:00:01+0000 SUBDEBUG Upgrade: openssl-1:3.0.7-25.el9_3.x86_64
    lines = upd_log_lines(
        host, "/var/log/dnf.rpm.log",
        [](std::string_view log) {
          std::vector<std::string> out;
          for (const std::string& raw : output_lines(log)) {
            const std::string line = text::strip(raw);
            if (line.find(" Upgrade: ") != std::string::npos ||
                line.find(" Install: ") != std::string::npos)
              out.push_back(line);
          }
          return out;
        },
        errors, found);
  } else {
    lines = upd_log_lines(host, "/var/log/dpkg.log", dpkg_log_installs, errors, found);
    if (!found)
      lines = upd_log_lines(host, "/var/log/apt/history.log", apt_history_installs, errors, found);
  }
  json out = json::array();
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < UPD_RECENT_INSTALLS; ++it)
    out.push_back(json{{"raw", *it}});
  for (const auto& e : errors) out.push_back(json{{"error", e}});
  return out;
}

}  // namespace

json CheckUpdatesTool::_collect_linux(const Host& host) {
  const bool dpkg = upd_exists(host, "/var/lib/dpkg/status");
  std::string manager;
  if (dpkg)
    manager = "apt-get";
  else if (upd_exists(host, "/etc/dnf/dnf.conf"))
    manager = "dnf";
  else if (upd_exists(host, "/etc/yum.conf"))
    manager = "yum";
  else
    return upd_failed("no package manager found (dpkg, dnf or yum)");

  json available;
  std::string summary;
  try {
    // Package names and versions are ASCII, yet descriptions and warnings may not be UTF-8.
    if (manager == "apt-get") {
      const TextRunResult r = support::run_child_lossy(host, upd_apt_argv(host), 30);
      if (r.exit_code != 0) {
        const std::string why = text::strip(r.stderr_text.empty() ? r.stdout_text : r.stderr_text);
        return upd_failed("apt-get failed: exit status " + std::to_string(r.exit_code) +
                          (why.empty() ? "" : ": " + why));
      }
      available = apt_simulated_upgrades(r.stdout_text);
      summary = apt_summary_line(r.stdout_text);
    } else {
      // -C: the cache only, nothing is fetched. Status 100 means updates are there.
      std::vector<std::string> argv = {host.program(manager), "-q", "-C", "check-update"};
      const TextRunResult r = support::run_child_lossy(host, argv, 30);
      if (r.exit_code != 0 && r.exit_code != 100) {
        const std::string why = text::strip(r.stderr_text.empty() ? r.stdout_text : r.stderr_text);
        return upd_failed(manager + " failed: exit status " + std::to_string(r.exit_code) +
                          (why.empty() ? "" : ": " + why));
      }
      available = dnf_check_update_entries(r.stdout_text);
    }
  } catch (const std::exception& e) {
    return upd_failed(manager + " failed: " + net::error_text(e));
  }

  json r = json::object();
  r["platform"] = "linux";
  const std::size_t count = available.size();
  r["available_updates"] = std::move(available);
  r["update_count"] = count;
  r["reboot_required"] = upd_exists(host, "/run/reboot-required");
  r["raw_message"] = summary.empty() ? json(nullptr) : json(summary);
  r["recent_installs"] = upd_recent_installs(host, manager != "apt-get");
  return r;
}

}  // namespace velarix::tools
