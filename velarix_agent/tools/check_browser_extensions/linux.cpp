// check_browser_extensions on Linux: the profiles of the Chromium-family browsers and of
// Firefox in every home of the password database (the agent account's own home only, unless
// it runs as root), the distribution packages' folders as well as snap's and flatpak's.
//
// Homes belong to their users: below a home no link is followed (each folder is opened
// relative to its parent, and a file is opened only when the folder lists it as a regular
// file), a FIFO or a device is never read, and a file over the cap is not read.
#include <set>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/check_browser_extensions/check_browser_extensions.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

const std::vector<LinuxBrowserRoot> LINUX_CHROMIUM_ROOTS = {
    {"Chrome", ".config/google-chrome", false},
    {"Chromium", ".config/chromium", false},
    {"Chromium", "snap/chromium/common/chromium", false},
    {"Chromium", ".var/app/org.chromium.Chromium/config/chromium", false},
    {"Edge", ".config/microsoft-edge", false},
    {"Brave", ".config/BraveSoftware/Brave-Browser", false},
    {"Vivaldi", ".config/vivaldi", false},
    // Opera keeps one profile, in the folder itself.
    {"Opera", ".config/opera", true},
};

const std::vector<std::string> LINUX_FIREFOX_ROOTS = {
    ".mozilla/firefox",
    "snap/firefox/common/.mozilla/firefox",
    ".var/app/org.mozilla.firefox/.mozilla/firefox",
};

const std::vector<std::string> LINUX_CANDIDATES = {"Chrome",  "Chromium", "Edge",   "Brave",
                                                   "Vivaldi", "Opera",    "Firefox"};

namespace {

// Error texts of one routine, each told once.
class ExtScanErrors {
 public:
  ExtScanErrors(const char* prefix, std::vector<std::string>& out) : prefix_(prefix), out_(out) {}
  void add(const std::string& path, const std::string& what) {
    std::string text = prefix_ + path + ": " + what;
    if (seen_.insert(text).second) out_.push_back(std::move(text));
  }

 private:
  std::string prefix_;
  std::vector<std::string>& out_;
  std::set<std::string> seen_;
};

bool ext_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Opens the folder `name` of `dir`: nullopt when it is missing or no folder (silently), or a
// link or unreadable (with an error text).
std::optional<walk::Dir> ext_open_folder(const walk::Dir& dir, const std::string& dir_path,
                                         const std::string& name, ExtScanErrors& errors) {
  std::error_code ec;
  walk::Dir child = dir.open_child(name, ec);
  if (!ec) return child;
  if (ext_missing(ec)) return std::nullopt;
  std::error_code sec;
  auto st = dir.stat(name, false, sec);
  if (st && st->kind == walk::Kind::symlink)
    errors.add(walk::join(dir_path, name), "a link, not followed");
  else if (!st || st->kind == walk::Kind::directory)
    errors.add(walk::join(dir_path, name), file::error_text(ec));
  return std::nullopt;
}

// The folder `rel` ("a/b/c") below `dir`, one component at a time; its path in `path`.
std::optional<walk::Dir> ext_open_below(const walk::Dir& dir, const std::string& dir_path,
                                        const std::string& rel, std::string& path,
                                        ExtScanErrors& errors) {
  std::optional<walk::Dir> current;
  path = dir_path;
  for (const std::string& part : split_on(rel, "/")) {
    if (part.empty()) continue;
    auto next = ext_open_folder(current ? *current : dir, path, part, errors);
    if (!next) return std::nullopt;
    path = walk::join(path, part);
    current = std::move(next);
  }
  return current;
}

std::vector<walk::Entry> ext_list(const walk::Dir& dir, const std::string& path,
                                  ExtScanErrors& errors) {
  std::error_code ec;
  auto entries = dir.list(ec);
  if (ec) errors.add(path, file::error_text(ec));
  return entries;
}

// The bytes of the regular file `name` listed in `dir`; nullopt when it is missing, not a
// regular file (a link, a FIFO), or over the cap (with an error text).
std::optional<std::string> ext_read_file(const walk::Dir& dir, const std::string& dir_path,
                                         const std::string& name, ExtScanErrors& errors) {
  std::error_code ec;
  auto st = dir.stat(name, false, ec);
  if (!st || st->kind != walk::Kind::file) return std::nullopt;
  const std::string path = walk::join(dir_path, name);
  auto too_large = [&] {
    errors.add(path,
               "larger than " + std::to_string(MAX_EXTENSION_FILE_BYTES) + " bytes, not read");
    return std::nullopt;
  };
  if (st->size > MAX_EXTENSION_FILE_BYTES) return too_large();
  file::Descriptor fd = file::open_read(path, false, ec);
  if (!fd.valid()) return std::nullopt;
  auto fst = file::status(fd, ec);
  if (!fst || fst->type != file::FileStatus::Type::regular) return std::nullopt;
  std::string data;
  std::string buf(std::size_t(1) << 16, '\0');
  for (;;) {
    const std::size_t n = file::read_some(fd, buf.data(), buf.size(), ec);
    if (ec) return std::nullopt;
    if (n == 0) break;
    if (data.size() + n > MAX_EXTENSION_FILE_BYTES) return too_large();
    data.append(buf.data(), n);
  }
  return data;
}

void ext_scan_extensions(const std::string& browser, const walk::Dir& extensions,
                         const std::string& path, ExtScanErrors& errors,
                         std::vector<json>& records) {
  for (const walk::Entry& ext : ext_list(extensions, path, errors)) {
    if (ext.kind != walk::Kind::directory) continue;
    auto ext_dir = ext_open_folder(extensions, path, ext.name, errors);
    if (!ext_dir) continue;
    const std::string ext_path = walk::join(path, ext.name);
    std::optional<std::string> newest;
    for (const walk::Entry& v : ext_list(*ext_dir, ext_path, errors))
      if (v.kind == walk::Kind::directory && (!newest || *newest < v.name))
        newest = v.name;  // as text, not as versions
    if (!newest) continue;
    auto version_dir = ext_open_folder(*ext_dir, ext_path, *newest, errors);
    if (!version_dir) continue;
    auto manifest =
        ext_read_file(*version_dir, walk::join(ext_path, *newest), "manifest.json", errors);
    if (!manifest) continue;
    if (auto r = chromium_manifest_record(browser, ext.name, *manifest))
      records.push_back(std::move(*r));
  }
}

}  // namespace

std::vector<std::string> passwd_homes(std::string_view passwd, std::optional<unsigned> only_uid) {
  std::vector<std::string> homes;
  std::set<std::string> seen;
  for (const std::string& line : output_lines(passwd)) {
    const auto fields = split_on(line, ":");
    // name:password:uid:gid:gecos:home:shell; NIS "+"/"-" lines and comments name no home.
    if (fields.size() < 7 || fields[0].empty() || fields[0][0] == '+' || fields[0][0] == '-' ||
        fields[0][0] == '#')
      continue;
    if (only_uid) {
      const std::string& uid = fields[2];
      if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos ||
          uid.size() > 10 || std::stoull(uid) != *only_uid)
        continue;
    }
    const std::string& home = fields[5];
    if (home.empty() || home[0] != '/') continue;
    if (seen.insert(home).second) homes.push_back(home);
  }
  return homes;
}

std::vector<std::string> linux_homes(const Host& host) {
  std::optional<unsigned> only;
  if (host.euid() != 0) only = host.euid();  // other users' homes are read as root only
  std::vector<std::string> homes;
  const file::ReadResult r = file::read_capped(host.in_root("/etc/passwd"), std::size_t(64) << 20);
  if (r.ok()) homes = passwd_homes(r.data, only);
  if (homes.empty() && only) homes.push_back(walk::path_text(host.home()));
  std::vector<std::string> rooted;
  std::set<std::string> seen;
  for (const std::string& h : homes) {
    std::string p = walk::path_text(host.in_root(h));
    if (seen.insert(p).second) rooted.push_back(std::move(p));
  }
  return rooted;
}

LinuxScan scan_linux_chromium(const Host& host) {
  LinuxScan out;
  ExtScanErrors errors("Chromium scan error: ", out.errors);
  for (const std::string& home : linux_homes(host)) {
    std::error_code ec;
    walk::Dir home_dir = walk::Dir::open(home, true, ec);
    if (ec) {
      if (!ext_missing(ec) && ec != std::errc::not_a_directory)
        errors.add(home, file::error_text(ec));
      continue;
    }
    for (const LinuxBrowserRoot& b : LINUX_CHROMIUM_ROOTS) {
      std::string root_path;
      auto root = ext_open_below(home_dir, home, b.folder, root_path, errors);
      if (!root) continue;
      std::vector<std::string> profiles;
      if (b.single_profile) {
        profiles.push_back("");
      } else {
        profiles.push_back("Default");
        for (const walk::Entry& e : ext_list(*root, root_path, errors))
          if (e.name.starts_with("Profile ")) profiles.push_back(e.name);
      }
      for (const std::string& profile : profiles) {
        const std::string rel = profile.empty() ? "Extensions" : profile + "/Extensions";
        std::string ext_path;
        auto extensions = ext_open_below(*root, root_path, rel, ext_path, errors);
        if (extensions) ext_scan_extensions(b.browser, *extensions, ext_path, errors, out.records);
      }
    }
  }
  return out;
}

LinuxScan scan_linux_firefox(const Host& host) {
  LinuxScan out;
  ExtScanErrors errors("Firefox scan error: ", out.errors);
  for (const std::string& home : linux_homes(host)) {
    std::error_code ec;
    walk::Dir home_dir = walk::Dir::open(home, true, ec);
    if (ec) {
      if (!ext_missing(ec) && ec != std::errc::not_a_directory)
        errors.add(home, file::error_text(ec));
      continue;
    }
    for (const std::string& folder : LINUX_FIREFOX_ROOTS) {
      std::string root_path;
      auto root = ext_open_below(home_dir, home, folder, root_path, errors);
      if (!root) continue;
      for (const walk::Entry& e : ext_list(*root, root_path, errors)) {
        if (e.kind != walk::Kind::directory) continue;
        auto profile = ext_open_folder(*root, root_path, e.name, errors);
        if (!profile) continue;
        auto data =
            ext_read_file(*profile, walk::join(root_path, e.name), "extensions.json", errors);
        if (!data) continue;
        for (json& r : firefox_addon_records(*data)) out.records.push_back(std::move(r));
      }
    }
  }
  return out;
}

}  // namespace velarix::tools
