// check_installed_software on Linux: dpkg's status database (the install date from each
// package's file list), rpm's database where one exists, and the snap and flatpak lists
// where those are installed; `source` tells them apart.
#include <exception>
#include <system_error>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/support/system_files.hpp"
#include "velarix_agent/tools/check_installed_software/check_installed_software.hpp"

namespace velarix::tools {

// (a named namespace: in a unity batch file-local names of other tool files sit beside these)
namespace installed_linux {

// 64 MiB: 64 * 1,048,576 = 67,108,864 bytes, handed to read_system_file as the limit for the
// status file.
constexpr std::size_t MAX_DPKG_STATUS = 64u << 20;
const char* const DPKG_STATUS = "/var/lib/dpkg/status";
const char* const DPKG_INFO = "/var/lib/dpkg/info/";
// Order matters: _collect_linux queries the first of these that exists as a folder and ignores the
// other.
const char* const RPM_DATABASES[] = {"/usr/lib/sysimage/rpm", "/var/lib/rpm"};

// Field text passes through here on its way into a record, because JSON strings have to be valid
// UTF-8.
std::string t(std::string_view s) { return text::utf8_replace(s); }

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The pieces of a line between runs of blanks.
std::vector<std::string_view> columns(std::string_view line) {
  // The pieces are views into line, so the text behind it has to outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    // Trailing blanks bring i to the end with start equal to it; the test keeps that from adding
    // an empty piece.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Unlike columns(), this keeps empty fields, so positions stay fixed: "a", two tabs and "b" give
// "a", "" and "b". Even an empty line yields one piece, which is why _flatpaks can read f[0]
// without a size test. The pieces are views into line.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const auto j = line.find('\t', i);
    out.push_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Takes nothing but ASCII digits once the ends are trimmed; a sign, an inner blank or empty text
// gives nullopt. The limit of 18 digits replaces an overflow check in the loop: the largest value,
// 999,999,999,999,999,999, is below the 64-bit maximum of about 9.22e18.
std::optional<std::int64_t> digits(std::string_view s) {
  s = text::trim_ascii(s);
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Gives the Linux sources one set of keys. Architecture and installed_size are passed as json
// rather than as text and number, so that a source can hand in null for what its listing does not
// tell.
json program(std::string name, std::string version, std::string publisher, std::string install_date,
             const char* source, json architecture, json installed_size) {
  json p = json::object();
  p["name"] = std::move(name);
  p["version"] = std::move(version);
  p["publisher"] = std::move(publisher);
  p["install_date"] = std::move(install_date);
  p["source"] = source;
  p["architecture"] = std::move(architecture);
  p["installed_size"] = std::move(installed_size);
  return p;
}

// A failed status query reads as "no folder", which callers take to mean that the package manager
// is absent.
bool is_folder(const Host& host, const std::string& path) {
  std::error_code ec;
  auto st = file::status(host.in_root(path), true, ec);
  return st && st->type == file::FileStatus::Type::directory;
}

// The modification time of a package's file list: when dpkg last unpacked it.
std::string list_date(const Host& host, const CheckInstalledSoftwareTool::DpkgPackage& p) {
  // dpkg names the list after the package alone or, for packages that can be installed for several
  // architectures at once, with the architecture added, as in libc6:amd64.list. The first regular
  // file found supplies the date; with neither, the date stays empty.
  for (const std::string& name : {p.name + ".list", p.name + ":" + p.architecture + ".list"}) {
    std::error_code ec;
    auto st = file::status(host.in_root(DPKG_INFO + name), true, ec);
    if (st && st->type == file::FileStatus::Type::regular)
      return support::local_time_text(static_cast<std::int64_t>(st->mtime), "%Y-%m-%d");
  }
  return "";
}

// A package manager's listing: its names and vendors are not always UTF-8 (old packages
// carry Latin-1), so undecodable bytes are replaced rather than failing the whole source.
TextRunResult run_listing(const Host& host, const std::vector<std::string>& argv,
                          int timeout_seconds) {
  return support::run_child_lossy(host, argv, timeout_seconds);
}

}  // namespace installed_linux

// Six tab-separated fields per line, in the order _rpm_packages reads them by index, so the two
// must change together. The doubled backslashes leave the escapes for rpm to interpret. The epoch
// appears only where a package has one: epoch 1, version 2.0 and release 3 print as 1:2.0-3.
const char* const CheckInstalledSoftwareTool::RPM_QUERY_FORMAT =
    "%{NAME}\\t%|EPOCH?{%{EPOCH}:}|%{VERSION}-%{RELEASE}\\t%{ARCH}\\t%{VENDOR}\\t%{INSTALLTIME}\\t%"
    "{SIZE}\\n";

// Stanzas are separated by empty lines; the fields of the current one gather in cur until finish()
// keeps or drops it. A package that was removed but left its configuration behind still has a
// stanza, and its state keeps it out of the result.
std::vector<CheckInstalledSoftwareTool::DpkgPackage> CheckInstalledSoftwareTool::_parse_dpkg_status(
    std::string_view status) {
  using installed_linux::columns, installed_linux::digits;
  std::vector<DpkgPackage> out;
  DpkgPackage cur;
  bool installed = false;
  // Resetting cur and installed together keeps a stanza that lacks a field from inheriting the
  // previous package's value. Several empty lines in a row do no harm, because a stanza without a
  // name is not added.
  auto finish = [&] {
    if (installed && !cur.name.empty()) out.push_back(std::move(cur));
    cur = DpkgPackage{};
    installed = false;
  };
  auto value = [](std::string_view line, std::size_t n) {
    return text::trim_ascii(line.substr(n));
  };
  std::size_t i = 0;
  // The <= matters when the text ends in a newline: i then equals size(), and one more pass sees
  // an empty line that closes the last stanza.
  while (i <= status.size()) {
    auto j = status.find('\n', i);
    if (j == std::string_view::npos) j = status.size();
    std::string_view line = status.substr(i, j - i);
    i = j + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      finish();
      if (j == status.size()) break;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;  // a continuation line
    // The first letter leaves at most one prefix to compare per line. The colon belongs to each
    // prefix, so a longer field name such as "Package-Type:" is not taken for "Package:".
    switch (line.front()) {
      case 'P':
        if (line.rfind("Package:", 0) == 0) cur.name = std::string(value(line, 8));
        break;
      case 'S':
        if (line.rfind("Status:", 0) == 0) {
          // "want flag state": installed, or installed with triggers still to run.
          auto words = columns(value(line, 7));
          // Only the last word decides: "install ok installed" counts as installed, "deinstall ok
          // config-files" does not.
          const std::string_view state = words.empty() ? "" : words.back();
          installed =
              state == "installed" || state == "triggers-pending" || state == "triggers-awaited";
        }
        break;
      case 'V':
        if (line.rfind("Version:", 0) == 0) cur.version = std::string(value(line, 8));
        break;
      case 'A':
        if (line.rfind("Architecture:", 0) == 0) cur.architecture = std::string(value(line, 13));
        break;
      case 'M':
        if (line.rfind("Maintainer:", 0) == 0) cur.maintainer = std::string(value(line, 11));
        break;
      case 'I':
        // A size that is not a plain number stays unset and is reported as null, not as 0.
        if (line.rfind("Installed-Size:", 0) == 0) cur.installed_kib = digits(value(line, 15));
        break;
      default:
        break;
    }
    // A last field line without a newline has no empty line after it, so its stanza is closed
    // here.
    if (j == status.size()) {
      finish();
      break;
    }
  }
  return out;
}

// Lines with fewer than six fields or no name are skipped, since the fields are read by position.
// rpm prints "(none)" for a tag without a value, which becomes an empty vendor or architecture.
// The install time arrives as seconds and leaves as a local date; an unreadable time gives an
// empty date and an unreadable size gives null.
std::vector<json> CheckInstalledSoftwareTool::_rpm_packages(std::string_view output,
                                                            const std::string& filter) {
  using installed_linux::split_tabs, installed_linux::t, installed_linux::digits,
      installed_linux::program;
  std::vector<json> out;
  for (const auto& line : support::lines_of(output)) {
    auto f = split_tabs(line);
    if (f.size() < 6 || f[0].empty()) continue;
    const std::string name = t(f[0]);
    if (!support::name_passes(name, filter)) continue;
    const std::string vendor = f[3] == "(none)" ? "" : t(f[3]);
    auto when = digits(f[4]);
    auto size = digits(f[5]);
    out.push_back(
        program(name, t(f[1]), vendor, when ? support::local_time_text(*when, "%Y-%m-%d") : "", "rpm",
                f[2] == "(none)" ? json("") : json(t(f[2])), size ? json(*size) : json(nullptr)));
  }
  return out;
}

std::vector<json> CheckInstalledSoftwareTool::_snaps(std::string_view output,
                                                     const std::string& filter) {
  using installed_linux::columns, installed_linux::t, installed_linux::program;
  // Name  Version  Rev  Tracking  Publisher  Notes; the publisher's verification mark is a
  // trailing "*" or "**" without Unicode.
  std::vector<json> out;
  bool header = true;
  for (const auto& line : support::lines_of(output)) {
    auto c = columns(line);
    if (c.empty()) continue;
    // Only the first line with content can be the header, so a later row whose first column
    // happens to be "Name" is kept.
    if (header) {
      header = false;
      if (c[0] == "Name") continue;
    }
    const std::string name = t(c[0]);
    if (!support::name_passes(name, filter)) continue;
    // The marks go first and the placeholder is tested afterwards: "canonical**" becomes
    // "canonical", and "-" becomes empty. A row with fewer than five columns has no publisher.
    std::string publisher = c.size() > 4 ? t(c[4]) : "";
    while (!publisher.empty() && publisher.back() == '*') publisher.pop_back();
    if (publisher == "-") publisher.clear();
    out.push_back(
        program(name, c.size() > 1 ? t(c[1]) : "", publisher, "", "snap", nullptr, nullptr));
  }
  return out;
}

std::vector<json> CheckInstalledSoftwareTool::_flatpaks(std::string_view output,
                                                        const std::string& filter) {
  using installed_linux::split_tabs, installed_linux::t, installed_linux::program;
  // application, version, origin, arch: one tab-separated line each.
  std::vector<json> out;
  for (const auto& line : support::lines_of(output)) {
    auto f = split_tabs(line);
    const std::string name = t(text::trim_ascii(f[0]));
    // The title words of a header row are compared with the whole first field, so an application
    // whose identifier merely contains them stays in.
    if (name.empty() || name == "Application ID" || name == "Application") continue;
    if (!support::name_passes(name, filter)) continue;
    // Fields that a short line lacks come back as empty strings, so a line holding only an
    // identifier still makes a record.
    auto at = [&](std::size_t k) {
      return k < f.size() ? t(text::trim_ascii(f[k])) : std::string();
    };
    out.push_back(program(name, at(1), at(2), "", "flatpak", at(3), nullptr));
  }
  return out;
}

// Collects the sources one after another into a single array. dpkg's database is read directly,
// while the others are asked through their own program, and only if their data folder exists. An
// exception in one becomes an _error entry and the next still runs; a non-zero exit adds nothing.
json CheckInstalledSoftwareTool::_collect_linux(const Host& host, const std::string& filter) {
  using installed_linux::MAX_DPKG_STATUS, installed_linux::DPKG_STATUS,
      installed_linux::RPM_DATABASES, installed_linux::t, installed_linux::program,
      installed_linux::list_date, installed_linux::is_folder, installed_linux::run_listing;
  json programs = json::array();
  auto append = [&](std::vector<json> more) {
    for (auto& p : more) programs.push_back(std::move(p));
  };

  auto status = support::read_system_file(host, DPKG_STATUS, MAX_DPKG_STATUS);
  if (status.ok()) {
    for (const auto& p : _parse_dpkg_status(status.data)) {
      const std::string name = t(p.name);
      if (!support::name_passes(name, filter)) continue;
      // list_date gets the package as parsed, not the repaired name, because it builds file names
      // from it. dpkg states sizes in KiB while the records hold bytes: 250 becomes 256,000.
      programs.push_back(program(name, t(p.version), t(p.maintainer), list_date(host, p), "dpkg",
                                 t(p.architecture),
                                 p.installed_kib ? json(*p.installed_kib * 1024) : json(nullptr)));
    }
  } else if (status.state != support::SystemFile::State::missing) {
    // A missing status file only means that the system does not use dpkg, so it is passed over in
    // silence; other read failures are reported.
    programs.push_back(json{{"_error", "dpkg status: " + status.error}});
  }

  // The first folder found ends the loop whether or not its query worked, so no package is listed
  // twice through two paths to the same database.
  for (const char* db : RPM_DATABASES) {
    if (!is_folder(host, db)) continue;
    try {
      // The query is pointed at the folder just found under the host's root, and the format fixes
      // the layout that _rpm_packages expects.
      auto run = run_listing(host,
                             {host.program("rpm"), "-qa", "--dbpath", host.in_root(db).string(),
                              "--qf", RPM_QUERY_FORMAT},
                             60);
      if (run.exit_code == 0) append(_rpm_packages(run.stdout_text, filter));
    } catch (const std::exception& e) {
      programs.push_back(json{{"_error", "rpm failed: " + net::error_text(e)}});
    }
    break;  // one database (the second location is often a link to the first)
  }

  if (is_folder(host, "/var/lib/snapd")) {
    try {
      // The two flags keep the listing free of colour codes and make the publisher marks plain
      // asterisks, which _snaps relies on when it strips them.
      auto run =
          run_listing(host, {host.program("snap"), "list", "--unicode=never", "--color=never"}, 30);
      if (run.exit_code == 0) append(_snaps(run.stdout_text, filter));
    } catch (const std::exception& e) {
      programs.push_back(json{{"_error", "snap failed: " + net::error_text(e)}});
    }
  }

  if (is_folder(host, "/var/lib/flatpak")) {
    try {
      // The column order here is the index order in _flatpaks: 0 identifier, 1 version, 2 origin,
      // 3 architecture. The origin is reported as the publisher.
      auto run = run_listing(
          host, {host.program("flatpak"), "list", "--columns=application,version,origin,arch"}, 30);
      if (run.exit_code == 0) append(_flatpaks(run.stdout_text, filter));
    } catch (const std::exception& e) {
      programs.push_back(json{{"_error", "flatpak failed: " + net::error_text(e)}});
    }
  }

  json result = json::object();
  // Read before the move below takes the contents; _error entries are part of the count.
  result["total_programs"] = static_cast<std::int64_t>(programs.size());
  result["programs"] = std::move(programs);
  return result;
}

}  // namespace velarix::tools
