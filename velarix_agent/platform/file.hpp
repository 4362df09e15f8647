#pragma once
// File access the agent needs, behind one interface: an owned descriptor, bounded whole-file
// reads, the atomic replacement of a small file, and the append-only log file. Failures come
// back as std::error_code values of the generic category (errno numbers on POSIX systems).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velarix::file {

#ifdef _WIN32
using NativeHandle = void*;  // a HANDLE
#else
using NativeHandle = int;  // a file descriptor
#endif

// Sole owner of an open file: closes it on destruction. Move-only.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(NativeHandle handle) noexcept : handle_(handle) {}
  Descriptor(Descriptor&& other) noexcept : handle_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  bool valid() const noexcept { return handle_ != invalid_handle(); }
  NativeHandle get() const noexcept { return handle_; }
  // Gives up ownership without closing.
  NativeHandle release() noexcept {
    NativeHandle h = handle_;
    handle_ = invalid_handle();
    return h;
  }
  // Closes now, ignoring a failure.
  void reset() noexcept { (void)close(); }
  // Closes now; the failure of the close itself (a delayed write error) is returned. The
  // descriptor is invalid afterwards either way.
  std::error_code close() noexcept;

  static NativeHandle invalid_handle() noexcept;

 private:
  NativeHandle handle_ = invalid_handle();
};

// True for the errors that mean "not allowed" (EACCES, EPERM and their equivalents).
bool is_permission_error(const std::error_code& ec);

// The outcome of read_capped.
struct ReadResult {
  enum class Status {
    ok,           // data holds the whole file
    failed,       // could not be opened, examined or read: see error
    not_regular,  // a folder, a device, a FIFO, a socket
    too_large,    // more than the cap (by its size, or by what reading found)
  };
  Status status = Status::ok;
  std::error_code error;  // for failed
  std::string data;       // for ok

  bool ok() const { return status == Status::ok; }
};

// The whole content of a regular file, at most max_bytes. Opening never blocks (a FIFO is
// refused, not waited on) and is not inherited by child processes. The cap holds even when
// the file grows while it is read.
ReadResult read_capped(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces `target` with `data` so that it is always either the old file or the whole new
// one: a temporary file in the same folder, readable by its owner only from the start,
// written in full, flushed to disk, renamed over `target`; the folder is flushed too.
// On failure the temporary file is removed and `target` is left as it was.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view data);

// Writes the whole of `data` at the current position (retrying interrupted and short
// writes). A write that makes no progress is an error (io_error).
std::error_code write_all(NativeHandle handle, std::string_view data);

// The process's standard output and standard error.
NativeHandle standard_output() noexcept;
NativeHandle standard_error() noexcept;

// Opens (creating when missing, mode rw-r--r--) a file for appending: every write goes to
// its end, also when another writer appended meanwhile.
Descriptor open_append(const std::filesystem::path& path, std::error_code& ec);

// The current size of an open file in bytes; nullopt when it cannot be read.
std::optional<std::uint64_t> size_of(const Descriptor& file);

// Status of a file system object, for the tools that examine, move and hash files.
struct FileStatus {
  enum class Type { regular, directory, symlink, other };
  Type type = Type::other;
  std::uint64_t size = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  unsigned mode = 0;                 // permission bits
  std::optional<std::uint32_t> uid;  // the owner's user id; none where owners are not uids
  double mtime = 0.0;                // seconds since the epoch
};

// Status of `path`, following a final link only when asked. nullopt with `ec` on failure.
std::optional<FileStatus> status(const std::filesystem::path& path, bool follow_link,
                                 std::error_code& ec);
std::optional<FileStatus> status(const Descriptor& file, std::error_code& ec);

// Whether something is at `path`, a final link followed (a link to nothing is nothing). A
// name that is not there (no such entry, or a component on the way that is no folder) is
// false with `ec` clear; a failure to tell (a folder on the way that cannot be searched) is
// false with `ec` set.
bool exists(const std::filesystem::path& path, std::error_code& ec);
// The same where a failure to tell counts as "not there".
bool exists(const std::filesystem::path& path);

// Opens an existing file for reading. It never blocks (a FIFO is not waited on), never
// becomes a controlling terminal, is not inherited by children, and a final link is refused
// (ELOOP) unless `follow_link`.
Descriptor open_read(const std::filesystem::path& path, bool follow_link, std::error_code& ec);

// Reads up to `size` bytes (retrying interrupted reads); 0 at the end of the file. A file
// opened without blocking that has no data yet reports EAGAIN.
std::size_t read_some(const Descriptor& file, char* buffer, std::size_t size, std::error_code& ec);

// Creates the folder and any missing parents with the default permissions.
std::error_code create_directories(const std::filesystem::path& path);

// Creates a new file that must not exist yet (EEXIST otherwise), never through a link,
// open for writing.
Descriptor create_exclusive(const std::filesystem::path& path, unsigned mode, std::error_code& ec);

// Flushes the file's data to the disk.
std::error_code sync(const Descriptor& file);

// Renames `from` to `to` only when nothing exists at `to` (EEXIST otherwise); EXDEV when they
// lie on different volumes.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Renames `from` to `to`, replacing a file already at `to`.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file (a link itself, never its target).
std::error_code remove_file(const std::filesystem::path& path);

// The home folder of the account named `user`; nullopt when there is no such account.
std::optional<std::string> home_of_user(const std::string& user);

// The failure text of an operating-system error.
std::string error_text(const std::error_code& ec);

}  // namespace velarix::file

// Windows: the handles are HANDLEs and the Win32 error numbers the callers tell apart are
// mapped to these generic-category values (file::from_windows_error, system_lookups.hpp,
// lists the table); other numbers stay in the system category with the system's text.
