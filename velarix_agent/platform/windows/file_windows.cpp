// File access on Windows: handles, bounded reads, atomic replacement, the append-only log.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <climits>
#include <string>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/native.hpp"
#include "velarix_agent/platform/windows/file_common.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix::file {

using win::last_error;
using win::native_path;

NativeHandle Descriptor::invalid_handle() noexcept { return INVALID_HANDLE_VALUE; }

std::error_code Descriptor::close() noexcept {
  if (handle_ == INVALID_HANDLE_VALUE || handle_ == nullptr) {
    handle_ = INVALID_HANDLE_VALUE;
    return {};
  }
  HANDLE h = release();
  if (!CloseHandle(h)) return last_error();
  return {};
}

bool is_permission_error(const std::error_code& ec) {
  // std::filesystem reports Win32 numbers in the system category.
  const std::error_code mapped =
      ec.category() == std::system_category() ? from_windows_error(static_cast<unsigned long>(ec.value())) : ec;
  return mapped == std::errc::permission_denied || mapped == std::errc::operation_not_permitted;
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
  if (win::has_nul(path)) return fail(std::make_error_code(std::errc::invalid_argument));
  Descriptor fd(CreateFileW(native_path(path).c_str(), GENERIC_READ, win::SHARE_ALL, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!fd.valid()) {
    const DWORD err = GetLastError();
    // A folder cannot be opened as a file at all: it is "not a file", not a failure.
    if (err == ERROR_ACCESS_DENIED) {
      const DWORD attrs = GetFileAttributesW(native_path(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return refuse(ReadResult::Status::not_regular);
    }
    return fail(from_windows_error(err));
  }
  std::error_code ec;
  auto info = win::handle_info(fd.get(), ec);
  if (!info) return fail(ec);
  // A pipe, a console or a device is not a file to read whole.
  if (info->type != FILE_TYPE_DISK || info->directory())
    return refuse(ReadResult::Status::not_regular);
  if (info->size > max_bytes) return refuse(ReadResult::Status::too_large);
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(fd.get(), buf, sizeof buf, &n, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(last_error());
    }
    if (n == 0) break;
    // The size seen at the start may grow while the file is read: the cap holds regardless.
    if (out.data.size() + n > max_bytes) return refuse(ReadResult::Status::too_large);
    out.data.append(buf, n);
  }
  return out;
}

std::error_code write_all(NativeHandle handle, std::string_view data) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
    return std::make_error_code(std::errc::bad_file_descriptor);
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(handle, data.data(), want, &n, nullptr)) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(n);
  }
  return {};
}

namespace {

// Full access for this process's account, LocalSystem and the Administrators only, not
// inherited from the folder: the owner-only mode of the POSIX systems (the configuration
// holds the agent's credential, and an installer's folder lets every user read).
struct PrivateSecurity {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PrivateSecurity() {
    const std::string sid = native::process_user_sid();
    if (sid.empty()) return;
    const std::wstring sddl =
        L"D:P(A;;FA;;;" + wide::to_utf16(sid) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr))
      attributes.lpSecurityDescriptor = descriptor;
  }
  ~PrivateSecurity() {
    if (descriptor) LocalFree(descriptor);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  // nullptr (the folder's inherited permissions) when the descriptor could not be built:
  // a failure to restrict the file is not a failure to write it.
  SECURITY_ATTRIBUTES* get() { return descriptor ? &attributes : nullptr; }
};

}  // namespace

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view data) {
  if (win::has_nul(target)) return std::make_error_code(std::errc::invalid_argument);
  PrivateSecurity security;
  const std::filesystem::path dir = target.parent_path();
  // A name of its own per process and call; CREATE_NEW never takes over an existing file.
  static std::atomic<unsigned> counter{0};
  Descriptor fd;
  std::filesystem::path tmp;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    const std::wstring suffix = L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                std::to_wstring(GetTickCount64() & 0xFFFFFF) + L"." +
                                std::to_wstring(counter.fetch_add(1));
    tmp = dir / (L"." + target.filename().native() + suffix);
    fd = Descriptor(CreateFileW(native_path(tmp).c_str(), GENERIC_WRITE, 0, security.get(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!fd.valid() && GetLastError() != ERROR_FILE_EXISTS) return last_error();
  }
  if (!fd.valid()) return std::make_error_code(std::errc::file_exists);
  auto fail = [&](std::error_code ec) {
    fd.reset();
    DeleteFileW(native_path(tmp).c_str());
    return ec;
  };
  if (auto ec = write_all(fd.get(), data)) return fail(ec);
  // The data must be on disk before the rename makes it the target.
  if (!FlushFileBuffers(fd.get())) return fail(last_error());
  if (auto ec = fd.close()) return fail(ec);
  if (!MoveFileExW(native_path(tmp).c_str(), native_path(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(last_error());
  return {};
}

namespace {
NativeHandle std_handle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  // A service or a GUI process has none (null).
  return h == nullptr ? INVALID_HANDLE_VALUE : h;
}
}  // namespace

NativeHandle standard_output() noexcept { return std_handle(STD_OUTPUT_HANDLE); }
NativeHandle standard_error() noexcept { return std_handle(STD_ERROR_HANDLE); }

Descriptor open_append(const std::filesystem::path& path, std::error_code& ec) {
  if (win::has_nul(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the current end. The share
  // modes let the log be renamed (rotated) or removed while it is open.
  Descriptor fd(CreateFileW(native_path(path).c_str(),
                            FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, win::SHARE_ALL,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ec = fd.valid() ? std::error_code() : last_error();
  return fd;
}

std::optional<std::uint64_t> size_of(const Descriptor& file) {
  LARGE_INTEGER size{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size)) return std::nullopt;
  return size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

}  // namespace velarix::file
