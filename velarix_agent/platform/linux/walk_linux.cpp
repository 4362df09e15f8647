// Descriptor-relative folder access and the tree walk on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "velarix_agent/platform/walk.hpp"

#include "velarix_agent/platform/children.hpp"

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

// One step below `dir` that follows no link and crosses no mount (openat2; -1 with ENOSYS
// where the kernel does not have it).
int open_beneath(int dir, const char* name, int flags) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
#else
  (void)dir;
  (void)name;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// The mount a descriptor lies on: its mount ID where statx tells it, else its device (which
// tells mounts of other volumes apart, not bind mounts).
std::uint64_t mount_id_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 &&
      (stx.stx_mask & STATX_MNT_ID))
    return stx.stx_mnt_id;
  struct stat st {};
  if (::fstat(fd, &st) == 0) return static_cast<std::uint64_t>(st.st_dev) | (1ull << 63);
  return 0;
}

// The path the kernel gives an open descriptor ("" when it cannot tell).
std::string fd_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return {};
  out.resize(static_cast<std::size_t>(n));
  // A folder removed meanwhile is reported with " (deleted)": no longer a location.
  if (out.empty() || out[0] != '/') return {};
  return out;
}

// A link's target, read from the descriptor of the link itself (so a link swapped after it
// was examined is not read instead).
bool read_link_fd(int fd, std::string& out) {
  out.assign(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", out.data(), out.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (out.size() >= 65536) {
      errno = ENAMETOOLONG;
      return false;
    }
    out.resize(out.size() * 4);
  }
}

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = path.find('/', i);
    const std::size_t end = j == std::string_view::npos ? path.size() : j;
    if (end > i) out.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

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

Dir Dir::open_child(std::string_view name, std::error_code& ec, bool cross_mounts) const {
  std::string n;
  if (!c_name(name, n) || n.empty() || n.find('/') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  int fd = -1;
  if (!cross_mounts) {
    // The kernel refuses the step into another mount (bind mounts included) before it asks the
    // mounted file system anything, so a dead mount below a temporary folder is never touched.
    fd = open_beneath(fd_.get(), n.c_str(), DIR_FLAGS | O_NOFOLLOW);
    if (fd < 0 && errno != ENOSYS) {
      ec = last_error();
      return {};
    }
  }
  if (fd < 0) {
    fd = ::openat(fd_.get(), n.c_str(), DIR_FLAGS | O_NOFOLLOW);
    if (fd < 0) {
      ec = last_error();
      return {};
    }
    if (!cross_mounts) {
      // Without openat2: the folder is open, but not walked when it is another mount.
      file::Descriptor child(fd);
      if (mount_id_of(child.get()) != mount_id_of(fd_.get())) {
        ec = std::make_error_code(std::errc::cross_device_link);
        return {};
      }
      fd = child.release();
    }
  }
  ec.clear();
  return Dir(file::Descriptor(fd));
}

Dir Dir::open_parent(std::error_code& ec) const {
  const int fd = ::openat(fd_.get(), "..", DIR_FLAGS | O_NOFOLLOW);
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

std::optional<std::uint32_t> Dir::owner(std::string_view name, std::error_code& ec) const {
  std::string n;
  if (!c_name(name, n)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ec = last_error();
    return std::nullopt;
  }
  ec.clear();
  return static_cast<std::uint32_t>(st.st_uid);
}

std::error_code Dir::remove_dir(std::string_view name) const {
  std::string n;
  if (!c_name(name, n)) return std::make_error_code(std::errc::invalid_argument);
  if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

file::Descriptor Dir::open_file(std::string_view name, std::error_code& ec) const {
  std::string n;
  if (!c_name(name, n)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  file::Descriptor fd(
      ::openat(fd_.get(), n.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  ec = fd.valid() ? std::error_code() : last_error();
  return fd;
}

file::Descriptor Dir::create_file(std::string_view name, unsigned mode,
                                  std::error_code& ec) const {
  std::string n;
  if (!c_name(name, n)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  file::Descriptor fd(::openat(fd_.get(), n.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               static_cast<mode_t>(mode)));
  ec = fd.valid() ? std::error_code() : last_error();
  return fd;
}

std::error_code Dir::rename_to(std::string_view name, const Dir& to,
                               std::string_view to_name) const {
  std::string from, dest;
  if (!c_name(name, from) || !c_name(to_name, dest))
    return std::make_error_code(std::errc::invalid_argument);
  if (::renameat2(fd_.get(), from.c_str(), to.fd_.get(), dest.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without RENAME_NOREPLACE: link() never replaces either; the old name goes
  // once the new one exists.
  if (::linkat(fd_.get(), from.c_str(), to.fd_.get(), dest.c_str(), 0) != 0) return last_error();
  if (::unlinkat(fd_.get(), from.c_str(), 0) != 0) {
    const auto ec = last_error();
    (void)::unlinkat(to.fd_.get(), dest.c_str(), 0);
    return ec;
  }
  return {};
}

namespace {

// Copies the whole of `source` into `out` with its permission bits, owner (where this process
// may set it) and times, flushed to disk.
std::error_code copy_content(const file::Descriptor& source, const file::Descriptor& out) {
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return last_error();
  std::vector<char> buf(1 << 20);
  off_t pos = 0;
  for (;;) {
    if (children_stopped()) return std::make_error_code(std::errc::operation_canceled);
    const ssize_t got = ::pread(source.get(), buf.data(), buf.size(), pos);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    if (auto e = file::write_all(out.get(),
                                 std::string_view(buf.data(), static_cast<std::size_t>(got))))
      return e;
    pos += got;
  }
  // The permission bits are set once the content is complete (the file was private until
  // then); the owner is kept when this process may set it.
  (void)::fchown(out.get(), st.st_uid, st.st_gid);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return last_error();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  if (::fsync(out.get()) != 0) return last_error();
  return {};
}

}  // namespace

file::Descriptor Dir::copy_unnamed(const file::Descriptor& source, std::error_code& ec) const {
  file::Descriptor out(::openat(fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!out.valid()) {
    // Kernels and file systems without unnamed files answer one of these.
    ec = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT
             ? std::make_error_code(std::errc::function_not_supported)
             : last_error();
    return {};
  }
  if ((ec = copy_content(source, out))) return {};
  return out;
}

std::error_code Dir::link_unnamed(const file::Descriptor& copy, std::string_view name) const {
  std::string n;
  if (!c_name(name, n)) return std::make_error_code(std::errc::invalid_argument);
  if (::linkat(copy.get(), "", fd_.get(), n.c_str(), AT_EMPTY_PATH) == 0) return {};
  if (errno == EEXIST) return last_error();
  // Without the capability AT_EMPTY_PATH asks for, the descriptor's /proc name links it.
  const std::string self = "/proc/self/fd/" + std::to_string(copy.get());
  if (::linkat(AT_FDCWD, self.c_str(), fd_.get(), n.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return last_error();
}

std::error_code Dir::copy_in(const file::Descriptor& source, std::string_view name) const {
  std::string n;
  if (!c_name(name, n)) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  file::Descriptor unnamed = copy_unnamed(source, ec);
  if (unnamed.valid()) return link_unnamed(unnamed, n);
  if (ec != std::errc::function_not_supported) return ec;
  file::Descriptor out = create_file(n, 0600, ec);
  if (ec) return ec;
  if (auto e = copy_content(source, out)) {
    out.reset();
    (void)::unlinkat(fd_.get(), n.c_str(), 0);
    return e;
  }
  if (auto e = out.close()) {
    (void)::unlinkat(fd_.get(), n.c_str(), 0);
    return e;
  }
  return {};
}

std::size_t Dir::name_max() const {
  const long n = ::fpathconf(fd_.get(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

std::string Dir::real_path() const { return fd_path(fd_.get()); }

AnchoredPath open_anchored(const std::string& path, std::error_code& ec) {
  AnchoredPath out;
  if (path.empty() || path.find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return out;
  }
  constexpr int STEP = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  constexpr int MAX_LINKS = 40;
  file::Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  file::Descriptor cur(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid() || !cur.valid()) {
    ec = last_error();
    return out;
  }
  // Where `cur` is, as names below "/".
  std::vector<std::string> real;
  if (path[0] != '/') real = split_components(fd_path(cur.get()));
  std::deque<std::string> pending;
  for (std::string& c : split_components(path)) pending.push_back(std::move(c));
  // The last component is what the caller acts on; "." or ".." there names a folder, which
  // is resolved like the others and then stands as ".".
  if (pending.empty() || pending.back() == "." || pending.back() == "..") pending.push_back(".");
  int links = 0;
  auto step_up = [&]() -> bool {
    if (!real.empty()) real.pop_back();
    file::Descriptor up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return false;
    cur = std::move(up);
    return true;
  };
  while (pending.size() > 1) {
    const std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!step_up()) {
        ec = last_error();
        return out;
      }
      continue;
    }
    file::Descriptor next(::openat(cur.get(), c.c_str(), STEP));
    struct stat st {};
    if (!next.valid() || ::fstat(next.get(), &st) != 0) {
      ec = last_error();
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > MAX_LINKS) {
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return out;
      }
      if (st.st_uid != 0) out.link_owners.push_back(static_cast<std::uint32_t>(st.st_uid));
      std::string target;
      if (!read_link_fd(next.get(), target)) {
        ec = last_error();
        return out;
      }
      if (target.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return out;
      }
      std::vector<std::string> parts = split_components(target);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(std::move(*it));
      if (target[0] == '/') {
        cur = file::Descriptor(::dup(root.get()));
        real.clear();
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ec = std::make_error_code(std::errc::not_a_directory);
      return out;
    }
    cur = std::move(next);
    real.push_back(c);
  }
  out.name = pending.front();
  std::string loc;
  for (const std::string& r : real) loc += "/" + r;
  if (out.name != ".") loc += "/" + out.name;
  out.real_location = loc.empty() ? "/" : loc;
  out.parent = Dir(std::move(cur));
  ec.clear();
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path display_path(const std::filesystem::path& path) { return path; }

}  // namespace velarix::walk
