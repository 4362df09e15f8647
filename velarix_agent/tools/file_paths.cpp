/*
 * Rewrites paths as text, in the Windows or POSIX flavour the caller names rather than that of the
 * machine running it. normalize and expand_vars hand over to one helper per flavour, while the
 * remaining functions branch inside. No state is kept between calls: variables and the current
 * home come from the Host, and a named POSIX account is looked up through file::home_of_user. The
 * steps are not chained here, so a caller that needs both must expand before it normalizes:
 * "$X/../a" normalizes to "a", and the variable is lost.
 */
#include "velarix_agent/tools/file_paths.hpp"

#include <vector>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools::paths {
namespace {

// N separators give N + 1 pieces, empty ones included: "/a//b" gives "", "a", "", "b", and the
// callers drop the empty ones. The pieces are views into s, so s must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string_view>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out.append(parts[i]);
  }
  return out;
}

// The kept components act as a stack that ".." pops, so "a/./b/../c" becomes "a/c" in one pass.
std::string normalize_posix(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t initial = 0;
  // POSIX lets exactly two leading slashes have a meaning of their own, so "//a" keeps both, while
  // "///a" becomes "/a".
  if (path.starts_with('/')) initial = (path.starts_with("//") && !path.starts_with("///")) ? 2 : 1;
  std::vector<std::string_view> comps;
  for (std::string_view c : split(path, '/')) {
    if (c.empty() || c == ".") continue;
    // A ".." is kept only where there is no name to cancel: at the start of a relative path or
    // after another kept "..", so "../../a" stays whole. In an absolute path with nothing left to
    // pop it is dropped, and "/../a" gives "/a".
    if (c != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
      comps.push_back(c);
    else if (!comps.empty())
      comps.pop_back();
  }
  std::string out(initial, '/');
  out += join(comps, '/');
  return out.empty() ? "." : out;
}

// The drive ("C:") or UNC share ("\\server\share") at the start of a Windows path.
std::size_t windows_drive_length(std::string_view p) {
  // Expects backslashes only, so the caller converts "/" first. For "\\srv\data\x" the result is
  // 10, the index of the separator after the share; a share with nothing after it takes the whole
  // length.
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.size() >= 3 && p.starts_with("\\\\") && p[2] != '\\') {
    const std::size_t server_end = p.find('\\', 2);
    if (server_end == std::string_view::npos) return p.size();
    const std::size_t share_end = p.find('\\', server_end + 1);
    return share_end == std::string_view::npos ? p.size() : share_end;
  }
  return 0;
}

std::string normalize_windows(std::string_view in) {
  std::string p(in);
  for (char& c : p)
    if (c == '/') c = '\\';
  const std::size_t drive = windows_drive_length(p);
  std::string prefix = p.substr(0, drive);
  std::string_view rest = std::string_view(p).substr(drive);
  // The separator after the drive moves into the prefix and marks the path as rooted. "C:a" has
  // none and stays relative to the drive's current folder, which is a different place from "C:\a".
  if (rest.starts_with('\\')) {
    prefix += '\\';
    while (rest.starts_with('\\')) rest.remove_prefix(1);
  }
  std::vector<std::string_view> comps = split(rest, '\\');
  std::size_t i = 0;
  while (i < comps.size()) {
    if (comps[i].empty() || comps[i] == ".") {
      comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (comps[i] == "..") {
      // Both the name and its ".." go, and i steps back to the component that slid into their
      // place: in "a\b\..\c", i falls from 2 to 1 and points at "c".
      if (i > 0 && comps[i - 1] != "..") {
        comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(i - 1),
                    comps.begin() + static_cast<std::ptrdiff_t>(i + 1));
        --i;
      } else if (i == 0 && prefix.ends_with('\\')) {
        // Nothing lies above a root, so "C:\..\a" gives "C:\a"; the unrooted "C:..\a" keeps its
        // ".." through the branch below.
        comps.erase(comps.begin());
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  // A bare "C:" is not empty and must stay "C:", since "." would lose the drive.
  if (prefix.empty() && comps.empty()) return ".";
  return prefix + join(comps, '\\');
}

// An empty name, as from "${}" or a lone "$" on Windows, counts as unknown without asking the
// Host, so the callers copy the text as written.
std::optional<std::string> lookup(const Host& host, std::string_view name) {
  if (name.empty()) return std::nullopt;
  return host.env(std::string(name));
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters; accepting them keeps a non-ASCII name
// in one piece.
bool posix_var_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         u >= 0x80;
}

// "-" is part of a name here but not in the POSIX set: "$A-B" looks up "A-B" on Windows and "A"
// elsewhere.
bool windows_var_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// One pass from left to right. A substituted value is not scanned again, so a "$" inside it stays
// literal and a variable that mentions itself cannot loop.
std::string expand_posix(std::string_view p, const Host& host) {
  std::string out;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] != '$') {
      out += p[i++];
      continue;
    }
    std::size_t end = 0;
    std::string_view name;
    if (i + 1 < p.size() && p[i + 1] == '{') {
      const std::size_t close = p.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace only the "$" is copied and the scan goes on, so the "$B" in
        // "${A$B" is still expanded.
        out += p[i++];
        continue;
      }
      name = p.substr(i + 2, close - i - 2);
      end = close + 1;
    } else {
      std::size_t j = i + 1;
      while (j < p.size() && posix_var_char(p[j])) ++j;
      if (j == i + 1) {
        out += p[i++];
        continue;
      }
      name = p.substr(i + 1, j - i - 1);
      end = j;
    }
    // i to end spans the whole reference, braces included, so an unknown "${X}" comes out
    // unchanged.
    if (auto v = lookup(host, name))
      out += *v;
    else
      out.append(p.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string expand_windows(std::string_view p, const Host& host) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    if (c == '\'') {
      // Quoted text is copied as it stands, quotes included.
      const std::size_t close = p.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? n : close + 1;
      out.append(p.substr(i, end - i));
      i = end;
    } else if (c == '%') {
      // Tested before the search for a closing "%", which would otherwise read "%%" as a reference
      // with an empty name.
      if (i + 1 < n && p[i + 1] == '%') {
        out += '%';
        i += 2;
        continue;
      }
      const std::size_t close = p.find('%', i + 1);
      // An unclosed "%" ends the expansion: the rest is copied, and in "%A$B" the "$B" stays as it
      // is.
      if (close == std::string_view::npos) {
        out.append(p.substr(i));
        break;
      }
      // Whatever stands between the signs is the name, so "%ProgramFiles(x86)%" works although
      // parentheses are not name characters after a "$".
      const std::string_view name = p.substr(i + 1, close - i - 1);
      if (auto v = lookup(host, name))
        out += *v;
      else
        out.append(p.substr(i, close + 1 - i));
      i = close + 1;
    } else if (c == '$') {
      if (i + 1 < n && p[i + 1] == '$') {
        out += '$';
        i += 2;
      } else if (i + 1 < n && p[i + 1] == '{') {
        const std::size_t close = p.find('}', i + 2);
        if (close == std::string_view::npos) {
          out.append(p.substr(i));
          break;
        }
        const std::string_view name = p.substr(i + 2, close - i - 2);
        if (auto v = lookup(host, name))
          out += *v;
        else
          out.append(p.substr(i, close + 1 - i));
        i = close + 1;
      } else {
        // With no name character after the "$", j is i + 1: the name is empty, the "$" is copied
        // and the loop still moves on.
        std::size_t j = i + 1;
        while (j < n && windows_var_char(p[j])) ++j;
        const std::string_view name = p.substr(i + 1, j - i - 1);
        if (auto v = lookup(host, name))
          out += *v;
        else
          out.append(p.substr(i, j - i));
        i = j;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string normalize(std::string_view path, bool windows) {
  return windows ? normalize_windows(path) : normalize_posix(path);
}

std::string expand_vars(std::string_view path, const Host& host, bool windows) {
  // With no marker present the helpers would copy the text byte for byte, quotes included, so
  // returning early changes nothing.
  if (path.find('$') == std::string_view::npos &&
      (!windows || path.find('%') == std::string_view::npos))
    return std::string(path);
  return windows ? expand_windows(path, host) : expand_posix(path, host);
}

std::string expand_user(std::string_view path, const Host& host, bool windows) {
  if (!path.starts_with('~')) return std::string(path);
  // i stops at the first separator: "~bob/x" gives i = 4 and rest "/x", and i == 1 means a bare
  // "~".
  std::size_t i = 1;
  while (i < path.size() && path[i] != '/' && !(windows && path[i] == '\\')) ++i;
  const std::string_view rest = path.substr(i);
  if (windows) {
    std::string home;
    if (auto profile = host.env("USERPROFILE")) {
      home = *profile;
    } else if (auto homepath = host.env("HOMEPATH")) {
      home = host.env("HOMEDRIVE").value_or("") + *homepath;
    } else {
      return std::string(path);
    }
    // Another user's home is taken to be a sibling of the current one: with home "C:\Users\ann",
    // "~bob\x" becomes "C:\Users\bob\x". Whether that folder exists is not checked.
    if (i != 1) {
      const std::string user(path.substr(1, i - 1));
      if (user != base_name(home, true)) {
        const std::size_t cut = home.find_last_of("\\/");
        home = (cut == std::string::npos ? std::string() : home.substr(0, cut + 1)) + user;
      }
    }
    return home + std::string(rest);
  }
  std::string home;
  if (i == 1) {
    home = host.home().string();
  } else {
    auto found = file::home_of_user(std::string(path.substr(1, i - 1)));
    if (!found) return std::string(path);
    home = *found;
  }
  while (home.size() > 1 && home.ends_with('/')) home.pop_back();
  // With "/" as home, "~/x" would otherwise become "//x", and normalize keeps a double leading
  // slash.
  if (home == "/" && !rest.empty()) home.clear();
  std::string out = home + std::string(rest);
  return out.empty() ? "/" : out;
}

std::string safe_name(std::string_view name) {
  std::string out;
  auto add = [&](std::string_view part) {
    text::for_each_code_point(part, [&](char32_t cp) {
      if (cp == '.' || cp == '_' || cp == '-' || (cp != 0xFFFD && text::is_alnum(cp)))
        text::append_utf8(out, cp);
      else
        out += '_';
    });
  };
  // A byte of a name that is not UTF-8 (carried as a lone surrogate) is one character.
  std::size_t from = 0;
  for (std::size_t i = name.find('\xED'); i != std::string_view::npos; i = name.find('\xED', i)) {
    // 0xED also starts ordinary characters such as U+D55C, so only a confirmed surrogate is cut
    // out. The text before it is added first to keep the order, and its three bytes yield one "_".
    if (text::encoded_surrogate_at(name, i) == 0) {
      ++i;
      continue;
    }
    add(name.substr(from, i - from));
    out += '_';
    i += 3;
    from = i;
  }
  add(name.substr(from));
  return out;
}

// A path that ends in a separator has an empty base name: "/a/b/" gives "".
std::string base_name(std::string_view path, bool windows) {
  const std::size_t cut = windows ? path.find_last_of("\\/") : path.find_last_of('/');
  std::string_view b = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // In "C:notes.txt" no separator parts the drive from the name, so the drive is removed here.
  if (windows && cut == std::string_view::npos && b.size() >= 2 && b[1] == ':') b.remove_prefix(2);
  return std::string(b);
}

}  // namespace velarix::tools::paths
