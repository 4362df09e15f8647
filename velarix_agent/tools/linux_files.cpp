/*
 * Reads accounts, files and folders of a Linux system that may sit below another root, and sorts
 * shell-like text into lines worth judging. Paths stay as that system writes them and pass through
 * host.in_root only when something is opened or checked. read_text, list_dir and is_file_entry
 * call resolve_links first, because the kernel would follow an absolute link from the real root.
 * Failures are returned in the result, not thrown, and a missing file or folder carries no error,
 * which sets it apart from an unreadable one.
 */
#include "velarix_agent/tools/linux_files.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools::linux_files {

namespace fs = std::filesystem;

std::vector<Account> parse_passwd(std::string_view text) {
  std::vector<Account> out;
  for (const auto& line : output_lines(text)) {
    // Lines starting with "+" or "-" are NIS compatibility entries, not local accounts.
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
    const auto fields = split_on(line, ":");
    // Field 2 is the uid and field 5 the home; six fields are enough, as the shell after them is
    // not used.
    if (fields.size() < 6 || fields[0].empty() || fields[5].empty()) continue;
    const auto uid = parse_int_text(fields[2]);
    // The limit is the largest 32-bit uid, so the cast below loses nothing.
    if (!uid || *uid < 0 || *uid > 0xFFFFFFFFLL) continue;
    out.push_back({fields[0], static_cast<unsigned>(*uid), fields[5]});
  }
  return out;
}

std::vector<Account> home_accounts(const Host& host) {
  std::vector<Account> out;
  // An unreadable account file gives an empty list, and its error is not passed on.
  const FileText passwd = read_text(host, "/etc/passwd");
  if (!passwd.ok) return out;
  std::set<std::string> seen;
  const unsigned me = host.euid();
  for (auto& a : parse_passwd(passwd.text)) {
    // Root gets the homes of all accounts; another user gets only those with their own uid.
    if (me != 0 && a.uid != me) continue;
    // Homes are absolute paths; "/home/a/" and "/home/a" are one folder.
    std::string home = fs::path(a.home).lexically_normal().string();
    if (home.empty() || home.front() != '/') continue;
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    // The first account listed for a home wins: if two share "/root", the later one is left out,
    // and its uid with it.
    if (!seen.insert(home).second) continue;
    a.home = home;
    out.push_back(std::move(a));
  }
  return out;
}

// Follows links in the last component only, one hop per turn: "/etc/rc" pointing to "../lib/rc"
// becomes "/lib/rc". When a step fails, the path reached so far is returned and the caller's own
// open reports the problem.
std::string resolve_links(const Host& host, const std::string& sys_path) {
  std::string cur = sys_path;
  // The limit ends link loops; after eight hops the result may still be a link.
  for (int hop = 0; hop < 8; ++hop) {
    const fs::path p(cur);
    const std::string name = p.filename().string();
    // "/" and paths ending in "/" have no last component to look up.
    if (name.empty()) return cur;
    std::error_code ec;
    walk::Dir dir = walk::Dir::open(host.in_root(p.parent_path().string()), true, ec);
    if (!dir.valid()) return cur;
    const auto st = dir.stat(name, false, ec);
    if (!st || st->kind != walk::Kind::symlink) return cur;
    const auto target = dir.read_link(name, ec);
    if (!target || target->empty()) return cur;
    const fs::path t(*target);
    // An absolute target means the same path on that system: below the root.
    cur = (t.is_absolute() ? t : p.parent_path() / t).lexically_normal().string();
  }
  return cur;
}

// Three outcomes: ok with text, not ok with an error, and not ok with an empty error when the path
// does not exist. A given owner adds the ownership check below.
FileText read_text(const Host& host, const std::string& sys_path, std::optional<unsigned> owner) {
  FileText out;
  const std::string resolved = resolve_links(host, sys_path);
  std::error_code ec;
  // The last component was resolved above: a link still standing there (too many hops) is
  // refused rather than followed outside the root.
  file::Descriptor fd = file::open_read(host.in_root(resolved), false, ec);
  if (!fd.valid()) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      out.error = file::error_text(ec);
    return out;
  }
  // Asked of the open descriptor, not the path, so the checks apply to the very file that is read
  // even if the name is replaced meanwhile.
  const auto st = file::status(fd, ec);
  if (!st) {
    out.error = file::error_text(ec);
    return out;
  }
  if (st->type != file::FileStatus::Type::regular) {
    out.error = "not a regular file";
    return out;
  }
  // What the home's user could read anyway: their own files, and those readable by all.
  if (owner && st->uid && *st->uid != *owner && (st->mode & 0004) == 0) {
    out.error = "owned by uid " + std::to_string(*st->uid) +
                " and not readable by all, not by the home's user";
    return out;
  }
  const std::string too_large = "larger than " + std::to_string(MAX_FILE_BYTES) + " bytes";
  if (st->size > MAX_FILE_BYTES) {
    out.error = too_large;
    return out;
  }
  // Reads to the end instead of relying on st->size, since files under /proc report size 0; the
  // limit is therefore tested again on each block.
  std::string data;
  char buf[65536];
  for (;;) {
    const std::size_t n = file::read_some(fd, buf, sizeof buf, ec);
    if (ec) {
      out.error = file::error_text(ec);
      return out;
    }
    if (n == 0) break;
    if (data.size() + n > MAX_FILE_BYTES) {  // grew while read
      out.error = too_large;
      return out;
    }
    data.append(buf, n);
  }
  // Set only after the last read, so a failure partway does not pass for a complete file.
  out.ok = true;
  out.text = text::utf8_replace(data);
  return out;
}

Listing list_dir(const Host& host, const std::string& sys_path) {
  Listing out;
  std::error_code ec;
  walk::Dir dir = walk::Dir::open(host.in_root(resolve_links(host, sys_path)), true, ec);
  if (!dir.valid()) {
    // A missing path, or one that is not a folder, leaves exists unset; a failure such as denied
    // permission sets it together with the error.
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      out.exists = true;
      out.error = file::error_text(ec);
    }
    return out;
  }
  out.exists = true;
  out.entries = dir.list(ec);
  if (ec) {
    out.error = file::error_text(ec);
    // A listing that broke off is dropped, so callers do not take part of a folder for the whole.
    out.entries.clear();
    return out;
  }
  // The system lists entries in no fixed order; sorting by name makes results repeatable.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const walk::Entry& a, const walk::Entry& b) { return a.name < b.name; });
  return out;
}

bool is_file_entry(const Host& host, const std::string& dir, const walk::Entry& entry) {
  if (entry.kind == walk::Kind::file) return true;
  if (entry.kind != walk::Kind::symlink) return false;
  std::error_code ec;
  // The resolved path is checked without following further, so a dangling link or a chain beyond
  // the hop limit is no file.
  const auto st = file::status(host.in_root(resolve_links(host, join(dir, entry.name))), false, ec);
  return st && st->type == file::FileStatus::Type::regular;
}

// Avoids a doubled slash at the root: "/" and "etc" give "/etc".
std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

json error_entry(const std::string& sys_path, const std::string& reason) {
  return json{{"error", "Failed to read " + sys_path + ": " + reason}};
}

std::vector<NumberedLine> content_lines(std::string_view text, bool continuation) {
  std::vector<NumberedLine> out;
  const auto lines = output_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    std::string t = text::strip(lines[i]);
    while (continuation && !t.empty() && t.back() == '\\' && i + 1 < lines.size()) {
      t.pop_back();
      t = text::strip(t) + " " + text::strip(lines[++i]);
    }
    // Joining with an empty line leaves a space at the end, which is removed here.
    t = text::strip(t);
    if (t.empty() || t.front() == '#') continue;
    out.push_back({number, std::move(t)});
  }
  return out;
}

bool is_assignment(const std::string& line) {
  static const std::regex ASSIGNMENT(R"(^[A-Za-z_][A-Za-z0-9_]*\s*=.*$)");
  return std::regex_match(line, ASSIGNMENT);
}

bool runs_command(const std::string& line) {
  static const std::set<std::string> CONTROL = {"fi", "done", "esac", "then", "else", "do",   "{",
                                                "}",  ";;",   ")",    "(",    "fi;",  "done;"};
  // The whole line must equal one of these words; "done < list" goes on to the tests below.
  if (CONTROL.count(line)) return false;
  // A value that substitutes a command runs it, wherever it stands.
  if (line.find("$(") != std::string::npos || line.find('`') != std::string::npos) return true;
  // export/readonly/declare/local of names alone, with or without values, and plain
  // assignments run nothing; a bare word ("clear", "fortune") is a command.
  static const std::regex NAMES_ONLY(
      R"(^(export|readonly|local|declare|typeset)(\s+-[A-Za-z]+)*(\s+[A-Za-z_][A-Za-z0-9_]*)+$)");
  static const std::regex DECLARATION(
      R"(^((export|readonly|local|declare|typeset)(\s+-[A-Za-z]+)*\s+)?[A-Za-z_][A-Za-z0-9_]*(=.*)?$)");
  // Needed for several names at once, as in "export A B", because DECLARATION accepts just one.
  if (std::regex_match(line, NAMES_ONLY)) return false;
  std::smatch m;
  // Group 1 is the keyword part and group 4 the "=value" part. "export A" has the first and "A=1"
  // the second, so they run nothing; "clear" has neither and is a command. A line like "ls -la"
  // fails the pattern and is a command too.
  if (std::regex_match(line, m, DECLARATION)) return !m[1].matched && !m[4].matched;
  return true;
}

std::string at_line(const std::string& sys_path, int line) {
  return sys_path + ":" + std::to_string(line);
}

}  // namespace velarix::tools::linux_files
