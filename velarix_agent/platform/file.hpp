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

}  // namespace velarix::file
