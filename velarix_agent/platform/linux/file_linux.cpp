// File access on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "velarix_agent/platform/file.hpp"

namespace velarix::file {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

NativeHandle Descriptor::invalid_handle() noexcept { return -1; }

std::error_code Descriptor::close() noexcept {
  if (handle_ < 0) return {};
  const int fd = release();
  // Linux releases the descriptor even when close reports an error: never retry it.
  if (::close(fd) != 0) return last_error();
  return {};
}

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

ReadResult read_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  ReadResult out;
  auto fail = [&](std::error_code ec) {
    out.status = ReadResult::Status::failed;
    out.error = ec;
    out.data.clear();
    return std::move(out);
  };
  auto refuse = [&](ReadResult::Status status) {
    out.status = status;
    out.data.clear();
    return std::move(out);
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for good.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  // A device (a link to /dev/zero), a FIFO or a folder is not a file to read whole.
  if (!S_ISREG(st.st_mode)) return refuse(ReadResult::Status::not_regular);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return refuse(ReadResult::Status::too_large);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    // The size seen by fstat may grow while the file is read: the cap holds regardless.
    if (out.data.size() + static_cast<std::size_t>(n) > max_bytes)
      return refuse(ReadResult::Status::too_large);
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::error_code write_all(NativeHandle fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view data) {
  const std::filesystem::path dir = target.parent_path();
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file with mode 0600 from the start: the content is never readable
  // by others, not even for a moment.
  Descriptor fd(::mkstemp(tmpl.data()));
  if (!fd.valid()) return last_error();
  const std::filesystem::path tmp = tmpl;
  auto fail = [&](std::error_code ec) {
    fd.reset();
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return ec;
  };
  if (auto ec = write_all(fd.get(), data)) return fail(ec);
  (void)::fchmod(fd.get(), 0600);  // a failure to set the permission is ignored
  // The data must be on disk before the rename makes it the target.
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (auto ec = fd.close()) return fail(ec);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
  // Make the rename itself durable; the file is complete either way.
  Descriptor dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) (void)::fsync(dfd.get());
  return {};
}

NativeHandle standard_output() noexcept { return STDOUT_FILENO; }
NativeHandle standard_error() noexcept { return STDERR_FILENO; }

Descriptor open_append(const std::filesystem::path& path, std::error_code& ec) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  ec = fd.valid() ? std::error_code() : last_error();
  return fd;
}

std::optional<std::uint64_t> size_of(const Descriptor& file) {
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return std::nullopt;
  return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace velarix::file
