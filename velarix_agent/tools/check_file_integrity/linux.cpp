// check_file_integrity on Linux: the critical files below the Host's root, their digests
// against the caller's baseline and against what dpkg recorded when it installed them, and
// the files of the system folders changed lately. Runs on a worker thread.
#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/check_file_integrity/check_file_integrity.hpp"

namespace velarix::tools {

const std::vector<std::string> LINUX_TARGETS = {
    // accounts and privileges
    "/etc/passwd",
    "/etc/shadow",
    "/etc/group",
    "/etc/gshadow",
    "/etc/sudoers",
    "/etc/sudoers.d/",
    // remote access
    "/etc/ssh/sshd_config",
    "/etc/ssh/sshd_config.d/",
    "/root/.ssh/authorized_keys",
    // name resolution
    "/etc/hosts",
    "/etc/resolv.conf",
    "/etc/nsswitch.conf",
    // the dynamic linker's configuration
    "/etc/ld.so.preload",
    "/etc/ld.so.conf",
    "/etc/ld.so.conf.d/",
    // scheduled jobs
    "/etc/crontab",
    "/etc/cron.d/",
    // authentication modules
    "/etc/pam.conf",
    "/etc/pam.d/",
    // login and profile scripts
    "/etc/login.defs",
    "/etc/environment",
    "/etc/profile",
    "/etc/profile.d/",
    "/etc/bash.bashrc",
    "/root/.profile",
    "/root/.bashrc",
    // the programs an attacker replaces to hide or to get in
    "/usr/bin/sudo",
    "/usr/bin/su",
    "/usr/sbin/sshd",
    "/usr/bin/login",
    "/usr/bin/ls",
    "/usr/bin/ps",
    "/usr/bin/ss",
    "/usr/bin/netstat",
    "/usr/bin/top",
    "/usr/bin/find",
};

// The interpreter path that programs name, and the file it leads to, per architecture.
const std::vector<std::string> LINUX_LOADERS = {
    "/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
    "/lib/ld-linux-aarch64.so.1",  "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1",
    "/lib/ld-linux-armhf.so.3",    "/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3",
    "/lib/ld-linux.so.2",          "/lib/i386-linux-gnu/ld-linux.so.2",
};

const std::vector<std::string> LINUX_RECENT_DIRS = {
    "/etc", "/usr/bin", "/usr/sbin", "/usr/lib/systemd", "/bin", "/sbin",
};

// File-local helpers, named so that they stay apart from the other files of a unity batch.
namespace integrity_linux {
namespace {

constexpr const char* DPKG_INFO = "/var/lib/dpkg/info";
// The largest .md5sums files of a distribution are a few MiB.
constexpr std::size_t MAX_MD5SUMS_BYTES = 64u << 20;

bool present(const Host& host, const std::string& path) {
  std::error_code ec;
  return file::status(host.in_root(path), false, ec).has_value();
}

// The folders that merged-/usr systems turn into links into /usr.
constexpr std::pair<std::string_view, std::string_view> USR_ALIASES[] = {
    {"bin/", "usr/bin/"},     {"sbin/", "usr/sbin/"},   {"lib/", "usr/lib/"},
    {"lib32/", "usr/lib32/"}, {"lib64/", "usr/lib64/"}, {"libx32/", "usr/libx32/"},
};

// "/usr/bin/ls" -> "bin/ls" and back; empty when the path is in none of those folders.
std::string usr_alias(std::string_view rel) {
  for (auto [top, usr] : USR_ALIASES) {
    if (rel.substr(0, usr.size()) == usr)
      return std::string(top) + std::string(rel.substr(usr.size()));
    if (rel.substr(0, top.size()) == top)
      return std::string(usr) + std::string(rel.substr(top.size()));
  }
  return {};
}

bool is_merged_usr(const Host& host) {
  std::error_code ec;
  auto st = file::status(host.in_root("/bin"), false, ec);
  return st && st->type == file::FileStatus::Type::symlink;
}

// The system path of a path below the root ("<root>/etc/x" -> "/etc/x").
std::string system_path(const Host& host, const std::string& read_path) {
  const std::string root = host.in_root("/").string();
  if (root == "/" || read_path.size() < root.size() - 1) return read_path;
  std::string prefix = root.substr(0, root.size() - 1);  // without its final "/"
  if (read_path.compare(0, prefix.size(), prefix) == 0 &&
      (read_path.size() == prefix.size() || read_path[prefix.size()] == '/'))
    return read_path.size() == prefix.size() ? "/" : read_path.substr(prefix.size());
  return read_path;
}

// Digests of the file at `read_path` for `want_md5`: {sha256 or null, md5 or null}.
struct Digests {
  std::optional<std::string> sha256;
  std::optional<std::string> md5;
};

Digests digest(const std::string& read_path, bool sha, bool md5) {
  Digests d;
  std::vector<std::string> algorithms;
  if (sha) algorithms.push_back("sha256");
  if (md5) algorithms.push_back("md5");
  if (algorithms.empty()) return d;
  auto out = CheckFileIntegrityTool::_hash_file_digests(read_path, algorithms);
  if (!out) return d;
  std::size_t i = 0;
  if (sha) d.sha256 = (*out)[i++];
  if (md5) d.md5 = (*out)[i];
  return d;
}

// "ok" when the file is the one the package installed; "changed" when its content differs
// or something else (a link, a folder) stands where the package put a regular file; null
// when its content could not be read.
json package_verdict(const Host& host, const std::string& system, const PackageDigest& pd,
                     const std::optional<std::string>& md5) {
  std::error_code ec;
  auto st = file::status(host.in_root(system), false, ec);
  if (st && st->type != file::FileStatus::Type::regular) return "changed";
  if (!md5) return nullptr;
  return *md5 == pd.md5 ? "ok" : "changed";
}

}  // namespace
}  // namespace integrity_linux

std::optional<std::pair<std::string, std::string>> parse_md5sums_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 35) return std::nullopt;
  std::string md5;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = line[i];
    if (c >= '0' && c <= '9') {
      md5 += c;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      md5 += static_cast<char>(c | 0x20);
    } else {
      return std::nullopt;
    }
  }
  // md5sum's text mode ("  ") or binary mode (" *").
  if (line[32] != ' ' || (line[33] != ' ' && line[33] != '*')) return std::nullopt;
  std::string_view path = line.substr(34);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  return std::pair{std::move(md5), "/" + std::string(path)};
}

std::map<std::string, PackageDigest> package_digests(const std::string& info_dir,
                                                     const std::vector<std::string>& wanted,
                                                     bool merged_usr) {
  // The names a wanted path may be recorded under (without the leading "/").
  std::unordered_map<std::string, std::vector<std::string>> by_key;
  for (const std::string& w : wanted) {
    if (w.empty() || w.front() != '/') continue;
    const std::string rel = w.substr(1);
    by_key[rel].push_back(w);
    if (merged_usr)
      if (std::string alias = integrity_linux::usr_alias(rel); !alias.empty())
        by_key[alias].push_back(w);
  }
  std::map<std::string, PackageDigest> out;
  std::set<std::string> exact;  // found under their own name, not an alias
  if (by_key.empty()) return out;
  // Diversions (dpkg-divert): what other packages install at a diverted path goes elsewhere,
  // so at the path only the diverting package's record counts (none for a local one, ":").
  // The file holds three lines per diversion: the path, where it goes, the package.
  std::map<std::string, std::string> diverted;
  const std::size_t cut = info_dir.find_last_of('/');
  if (cut != std::string::npos) {
    const file::ReadResult d =
        file::read_capped(info_dir.substr(0, cut) + "/diversions", integrity_linux::MAX_MD5SUMS_BYTES);
    std::vector<std::string> lines;
    std::string_view rest = d.ok() ? std::string_view(d.data) : std::string_view();
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) end = rest.size();
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    for (std::size_t i = 0; i + 2 < lines.size(); i += 3) diverted[lines[i]] = lines[i + 2];
  }
  std::error_code ec;
  walk::Dir dir = walk::Dir::open(info_dir, true, ec);
  if (!dir.valid()) return out;
  std::vector<walk::Entry> entries = dir.list(ec);
  // The listing order of the folder is arbitrary: read by name, so that a path two packages
  // claim (a diversion's leftovers) always names the same one.
  std::sort(entries.begin(), entries.end(),
            [](const walk::Entry& a, const walk::Entry& b) { return a.name < b.name; });
  constexpr std::string_view SUFFIX = ".md5sums";
  for (const walk::Entry& e : entries) {
    if (e.kind != walk::Kind::file || e.name.size() <= SUFFIX.size() ||
        e.name.compare(e.name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
      continue;
    const file::ReadResult r =
        file::read_capped(walk::join(info_dir, e.name), integrity_linux::MAX_MD5SUMS_BYTES);
    if (!r.ok()) continue;
    const std::string package = e.name.substr(0, e.name.size() - SUFFIX.size());
    std::string_view data = r.data;
    while (!data.empty()) {
      std::size_t end = data.find('\n');
      if (end == std::string_view::npos) end = data.size();
      const std::string_view line = data.substr(0, end);
      data.remove_prefix(std::min(end + 1, data.size()));
      // Cheap test first: the path part must be one we look for.
      if (line.size() < 35) continue;
      std::string_view key = line.substr(34);
      while (!key.empty() && key.front() == '/') key.remove_prefix(1);
      if (!key.empty() && key.back() == '\r') key.remove_suffix(1);
      auto it = by_key.find(std::string(key));
      if (it == by_key.end()) continue;
      auto parsed = parse_md5sums_line(line);
      if (!parsed) continue;
      if (auto dv = diverted.find(parsed->second); dv != diverted.end() && dv->second != package)
        continue;
      for (const std::string& w : it->second) {
        // The exact name wins over the alias; the first package wins among equals.
        const bool is_exact = parsed->second == w;
        if (out.count(w) && (exact.count(w) || !is_exact)) continue;
        out[w] = PackageDigest{package, parsed->first};
        if (is_exact) exact.insert(w);
      }
    }
  }
  return out;
}

std::vector<std::string> CheckFileIntegrityTool::_linux_targets(const Host& host) {
  std::vector<std::string> out;
  for (const std::string& t : LINUX_TARGETS) {
    if (!t.empty() && t.back() == '/') {
      // The files directly inside the folder, by name; none when it is absent.
      const std::string folder = t.substr(0, t.size() - 1);
      std::error_code ec;
      walk::Dir dir = walk::Dir::open(host.in_root(folder), true, ec);
      if (!dir.valid()) continue;
      std::vector<std::string> names;
      for (const walk::Entry& e : dir.list(ec))
        if (e.kind != walk::Kind::directory) names.push_back(e.name);
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) out.push_back(folder + "/" + n);
      continue;
    }
    // A system without merged /usr keeps these programs in /bin and /sbin.
    std::string chosen = t;
    const bool in_usr = t.rfind("/usr/bin/", 0) == 0 || t.rfind("/usr/sbin/", 0) == 0;
    if (in_usr && !integrity_linux::present(host, t) && integrity_linux::present(host, t.substr(4)))
      chosen = t.substr(4);
    out.push_back(std::move(chosen));
  }
  bool any_loader = false;
  for (const std::string& l : LINUX_LOADERS)
    if (integrity_linux::present(host, l)) {
      out.push_back(l);
      any_loader = true;
    }
  if (!any_loader) out.push_back(LINUX_LOADERS.front());
  return out;
}

json CheckFileIntegrityTool::_execute_linux(const Host& host, const std::vector<std::string>& paths,
                                            bool compute_hashes, const json& baseline,
                                            const std::optional<std::string>& scan_directory,
                                            double cutoff) {
  // The recently changed files first: the package database is then read once for both.
  std::vector<std::string> starts;
  if (scan_directory) {
    starts.push_back(host.in_root(*scan_directory).string());
  } else {
    for (const std::string& d : LINUX_RECENT_DIRS) starts.push_back(host.in_root(d).string());
  }
  json recent = _scan_dirs(starts, cutoff);
  std::vector<std::string> wanted = paths;
  for (json& e : recent) {
    if (!e.contains("path")) continue;
    e["path"] = integrity_linux::system_path(host, e["path"].get<std::string>());
    wanted.push_back(e["path"].get<std::string>());
  }
  const std::map<std::string, PackageDigest> digests =
      package_digests(host.in_root(integrity_linux::DPKG_INFO).string(), wanted,
                      integrity_linux::is_merged_usr(host));

  json results = json::array();
  for (const std::string& path : paths) {
    const std::string read_path = host.in_root(path).string();
    json info = _get_file_info(read_path);
    info["path"] = path;
    auto pd = digests.find(path);
    const bool known = pd != digests.end();
    const bool exists = info["exists"].is_boolean() && info["exists"].get<bool>();
    if (!exists) {
      info["status"] = info["exists"].is_null() ? "error" : "missing";
    } else {
      integrity_linux::Digests d;
      bool skipped = true;
      if (info["size_bytes"].get<std::uint64_t>() <= MAX_HASH_SIZE && compute_hashes) {
        d = integrity_linux::digest(read_path, true, known);
        skipped = false;
      }
      info["hash"] = d.sha256 ? json(*d.sha256) : json(nullptr);
      info["hash_skipped"] = skipped;
      std::string status = _baseline_status(baseline, path, d.sha256);
      json verdict = nullptr;
      if (known && compute_hashes) {
        verdict = integrity_linux::package_verdict(host, path, pd->second, d.md5);
        if (verdict == "changed") status = "TAMPERED";
      }
      info["status"] = status;
      if (known) {
        info["package"] = pd->second.package;
        info["package_digest"] = std::move(verdict);
      }
      results.push_back(std::move(info));
      continue;
    }
    if (known) {
      info["package"] = pd->second.package;
      info["package_digest"] = nullptr;
    }
    results.push_back(std::move(info));
  }

  // A recent change to a packaged file is checked against the package too.
  for (json& e : recent) {
    if (!e.contains("path")) continue;
    auto pd = digests.find(e["path"].get<std::string>());
    if (pd == digests.end()) continue;
    json verdict = nullptr;
    if (compute_hashes && e["size_bytes"].get<std::uint64_t>() <= MAX_HASH_SIZE)
      verdict = integrity_linux::package_verdict(
          host, pd->first, pd->second,
          integrity_linux::digest(host.in_root(pd->first).string(), false, true).md5);
    e["package"] = pd->second.package;
    e["package_digest"] = std::move(verdict);
  }

  return _summary(std::move(results), compute_hashes, !baseline.empty(), std::move(recent));
}

}  // namespace velarix::tools
