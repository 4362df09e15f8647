// Status, exclusive creation, moves without replacement and copies on Linux.
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "velarix_agent/platform/file.hpp"

namespace velarix::file {
namespace {

// errno holds only the latest failure, so this has to run directly after the failed call, before
// another library call can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The system calls take c_str() and stop at the first NUL: "a\0b" would act on "a", a different
// file from the one named. The functions here that take a path refuse such a path before any call.
bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

FileStatus to_status(const struct stat& st) {
  FileStatus s;
  if (S_ISREG(st.st_mode))
    s.type = FileStatus::Type::regular;
  else if (S_ISDIR(st.st_mode))
    s.type = FileStatus::Type::directory;
  else if (S_ISLNK(st.st_mode))
    s.type = FileStatus::Type::symlink;
  // st_size is signed; a negative value becomes 0 here instead of wrapping to a huge unsigned
  // size.
  s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  // The mask keeps the permission, setuid, setgid and sticky bits; the file type bits are dropped
  // because s.type already carries them.
  s.mode = static_cast<unsigned>(st.st_mode & 07777);
  s.uid = static_cast<std::uint32_t>(st.st_uid);
  // A double holds present-day epoch seconds in steps of roughly a quarter microsecond, so two
  // nanosecond stamps closer than that can compare equal.
  s.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return s;
}

}  // namespace

std::optional<FileStatus> status(const std::filesystem::path& path, bool follow_link,
                                 std::error_code& ec) {
  if (has_nul(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  struct stat st {};
  // Type::symlink can come out only with follow_link false: stat() reports the link's target, and
  // a dangling link is then an error.
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    ec = last_error();
    return std::nullopt;
  }
  ec.clear();
  return to_status(st);
}

bool exists(const std::filesystem::path& path, std::error_code& ec) {
  if (has_nul(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    ec.clear();
    return true;
  }
  // These two errors are a definite "no", so ec is cleared. With another one, such as EACCES, the
  // answer is unknown: the result is still false, but ec is set.
  if (errno == ENOENT || errno == ENOTDIR)
    ec.clear();
  else
    ec = last_error();
  return false;
}

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  // The error is dropped here, so false also covers "could not tell"; callers that must
  // distinguish the two need the overload with ec.
  return file::exists(path, ec);
}

std::optional<FileStatus> status(const Descriptor& file, std::error_code& ec) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    ec = last_error();
    return std::nullopt;
  }
  ec.clear();
  return to_status(st);
}

Descriptor open_read(const std::filesystem::path& path, bool follow_link, std::error_code& ec) {
  if (has_nul(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return Descriptor();
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. O_NOFOLLOW
  // refuses a link in the last path component only; links in the directories before it are still
  // followed.
  Descriptor fd(::open(
      path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  ec = fd.valid() ? std::error_code() : last_error();
  return fd;
}

std::size_t read_some(const Descriptor& file, char* buffer, std::size_t size, std::error_code& ec) {
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, size);
    if (n >= 0) {
      ec.clear();
      // A return of 0 has two meanings that only ec separates: clear for the end of the file, set
      // for a failure. Fewer bytes than size is normal, so callers loop to read everything.
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = last_error();
    return 0;
  }
}

std::error_code create_directories(const std::filesystem::path& path) {
  if (has_nul(path)) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec;
}

Descriptor create_exclusive(const std::filesystem::path& path, unsigned mode, std::error_code& ec) {
  if (has_nul(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return Descriptor();
  }
  // O_EXCL makes the check and the creation one step: an existing name, even a dangling link,
  // fails with EEXIST. The process umask still removes bits from mode.
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
  ec = fd.valid() ? std::error_code() : last_error();
  return fd;
}

std::error_code sync(const Descriptor& file) {
  if (::fsync(file.get()) != 0) return last_error();
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (has_nul(from) || has_nul(to)) return std::make_error_code(std::errc::invalid_argument);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only "not supported" answers go on to the fallback; EEXIST for a taken target returns here.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without RENAME_NOREPLACE: link() never replaces either; the source name
  // is removed once the new name exists.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  // Both names exist between link() and unlink(). If the old one cannot be removed, the new one is
  // taken back so that the move counts as not done. The error is saved first, since the second
  // unlink() may change errno.
  if (::unlink(from.c_str()) != 0) {
    const auto ec = last_error();
    (void)::unlink(to.c_str());
    return ec;
  }
  return {};
}

std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (has_nul(from) || has_nul(to)) return std::make_error_code(std::errc::invalid_argument);
  // An existing target is replaced in one step; a move to another file system fails with EXDEV and
  // is not turned into a copy.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (has_nul(path)) return std::make_error_code(std::errc::invalid_argument);
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::optional<std::string> home_of_user(const std::string& user) {
  if (user.empty() || user.find('\0') != std::string::npos) return std::nullopt;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 1 MiB, six times at
    // most, and then the lookup gives up.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // An unknown user is not an error for getpwnam_r: it returns 0 and leaves found null.
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    // pw_dir points into buf, so the text is copied out before buf is destroyed.
    return std::string(found->pw_dir);
  }
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace velarix::file
