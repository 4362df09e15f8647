// Descriptor-relative folder access and the tree walk on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "velarix_agent/platform/walk.hpp"

namespace velarix::walk {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

Kind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return Kind::file;
  if (S_ISDIR(m)) return Kind::directory;
  if (S_ISLNK(m)) return Kind::symlink;
  return Kind::other;
}

Status status_of(const struct stat& st) {
  Status s;
  s.kind = kind_of_mode(st.st_mode);
  s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  s.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

// A NUL-terminated copy of a name (names from a listing never hold a NUL; a name from a
// caller might, and is refused).
bool c_name(std::string_view name, std::string& out) {
  if (name.find('\0') != std::string_view::npos) return false;
  out.assign(name);
  return true;
}

struct LinuxDirent {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

Dir Dir::open(const std::filesystem::path& path, bool follow_link, std::error_code& ec) {
  if (path.native().find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  const int fd = ::open(path.c_str(), DIR_FLAGS | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return Dir(file::Descriptor(fd));
}

Dir Dir::open_child(std::string_view name, std::error_code& ec) const {
  std::string n;
  if (!c_name(name, n)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  const int fd = ::openat(fd_.get(), n.c_str(), DIR_FLAGS | O_NOFOLLOW);
  if (fd < 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return Dir(file::Descriptor(fd));
}

std::optional<Status> Dir::status(std::error_code& ec) const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    ec = last_error();
    return std::nullopt;
  }
  ec.clear();
  return status_of(st);
}

std::vector<Entry> Dir::list(std::error_code& ec) const {
  std::vector<Entry> out;
  ec.clear();
  // getdents64 reads from the descriptor's own position; a private descriptor of the same
  // folder keeps listings independent (and repeatable).
  file::Descriptor own(::openat(fd_.get(), ".", DIR_FLAGS));
  if (!own.valid()) {
    ec = last_error();
    return out;
  }
  alignas(8) char buf[65536];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, own.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      out.clear();
      return out;
    }
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent*>(buf + pos);
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      Entry e;
      e.name = name;
      switch (d->d_type) {
        case DT_REG: e.kind = Kind::file; break;
        case DT_DIR: e.kind = Kind::directory; break;
        case DT_LNK: e.kind = Kind::symlink; break;
        case DT_UNKNOWN: {
          // Some file systems do not report the type in the listing.
          struct stat st {};
          e.kind = ::fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0
                       ? kind_of_mode(st.st_mode)
                       : Kind::other;
          break;
        }
        default: e.kind = Kind::other; break;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::optional<Status> Dir::stat(std::string_view name, bool follow_link,
                                std::error_code& ec) const {
  std::string n;
  if (!c_name(name, n)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    ec = last_error();
    return std::nullopt;
  }
  ec.clear();
  return status_of(st);
}

std::optional<std::string> Dir::read_link(std::string_view name, std::error_code& ec) const {
  std::string n;
  if (!c_name(name, n)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  std::string target(256, '\0');
  for (;;) {
    const ssize_t len = ::readlinkat(fd_.get(), n.c_str(), target.data(), target.size());
    if (len < 0) {
      ec = last_error();
      return std::nullopt;
    }
    if (static_cast<std::size_t>(len) < target.size()) {
      target.resize(static_cast<std::size_t>(len));
      ec.clear();
      return target;
    }
    if (target.size() >= 65536) {  // no link target is that long
      ec = std::make_error_code(std::errc::filename_too_long);
      return std::nullopt;
    }
    target.resize(target.size() * 4);
  }
}

std::error_code Dir::unlink(std::string_view name) const {
  std::string n;
  if (!c_name(name, n)) return std::make_error_code(std::errc::invalid_argument);
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return last_error();
  return {};
}

void Dir::remove_tree(std::string_view name, std::uint64_t device, int max_depth) const {
  if (max_depth <= 0) return;
  std::error_code ec;
  Dir child = open_child(name, ec);
  if (ec) return;
  auto st = child.status(ec);
  // A mount point (or a folder swapped for one) is left whole.
  if (!st || st->dev != device) return;
  for (const Entry& e : child.list(ec)) {
    if (e.kind == Kind::directory)
      child.remove_tree(e.name, device, max_depth - 1);
    else
      (void)child.unlink(e.name);
  }
  child = Dir();
  std::string n;
  if (c_name(name, n)) (void)::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace velarix::walk
