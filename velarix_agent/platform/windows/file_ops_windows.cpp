// Status, exclusive creation, moves without replacement and copies on Windows.
#include <sddl.h>
#include <windows.h>

#include <vector>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/windows/file_common.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix::file {

using win::last_error;
using win::native_path;

namespace {

std::error_code invalid() { return std::make_error_code(std::errc::invalid_argument); }

FileStatus to_status(const win::HandleInfo& info, bool as_link) {
  FileStatus s;
  if (as_link && info.link())
    s.type = FileStatus::Type::symlink;
  else if (info.type != FILE_TYPE_DISK)
    s.type = FileStatus::Type::other;
  else if (info.directory())
    s.type = FileStatus::Type::directory;
  else
    s.type = FileStatus::Type::regular;
  s.size = s.type == FileStatus::Type::regular ? info.size : 0;
  s.dev = info.volume;
  s.ino = info.index;
  // Windows has no permission bits: read-only is the one the attributes carry.
  const bool read_only = (info.attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (s.type == FileStatus::Type::directory)
    s.mode = read_only ? 0555 : 0777;
  else
    s.mode = read_only ? 0444 : 0666;
  s.mtime = info.type == FILE_TYPE_DISK ? win::epoch_seconds(info.write_time) : 0.0;
  return s;
}

}  // namespace

std::optional<FileStatus> status(const std::filesystem::path& path, bool follow_link,
                                 std::error_code& ec) {
  if (win::has_nul(path)) {
    ec = invalid();
    return std::nullopt;
  }
  Descriptor h(win::open_attributes(path, follow_link));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    // A file the system keeps open exclusively (a page file) still has attributes.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if ((err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) &&
        GetFileAttributesExW(native_path(path).c_str(), GetFileExInfoStandard, &data)) {
      win::HandleInfo info;
      info.type = FILE_TYPE_DISK;
      info.attributes = data.dwFileAttributes;
      info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      info.write_time = data.ftLastWriteTime;
      if (info.directory()) info.size = 0;
      // The tag is unknown here: a reparse point that cannot be opened counts as a link
      // when links are not followed.
      if (!follow_link && (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        info.reparse_tag = IO_REPARSE_TAG_SYMLINK;
      ec.clear();
      return to_status(info, !follow_link);
    }
    ec = from_windows_error(err);
    return std::nullopt;
  }
  auto info = win::handle_info(h.get(), ec);
  if (!info) return std::nullopt;
  return to_status(*info, !follow_link);
}

bool exists(const std::filesystem::path& path, std::error_code& ec) {
  if (status(path, true, ec)) return true;
  // Not found on the way (2, 3, 161 and their kin), a component that is no folder (267), or
  // a name the file system cannot hold (87, 123): nothing is there.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      (ec == std::errc::invalid_argument && !win::has_nul(path)))
    ec.clear();
  return false;
}

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return file::exists(path, ec);
}

std::optional<FileStatus> status(const Descriptor& file, std::error_code& ec) {
  auto info = win::handle_info(file.get(), ec);
  if (!info) return std::nullopt;
  // A handle opened on a link itself (open_read refuses those) reports the link.
  return to_status(*info, true);
}

Descriptor open_read(const std::filesystem::path& path, bool follow_link, std::error_code& ec) {
  if (win::has_nul(path)) {
    ec = invalid();
    return Descriptor();
  }
  Descriptor fd(CreateFileW(
      native_path(path).c_str(), GENERIC_READ, win::SHARE_ALL, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (!fd.valid()) {
    ec = last_error();
    return fd;
  }
  if (!follow_link) {
    // The final component was opened itself: a link there is refused, as O_NOFOLLOW does.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(fd.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && win::is_link_tag(tag.ReparseTag)) {
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return Descriptor();
    }
  }
  ec.clear();
  return fd;
}

std::size_t read_some(const Descriptor& file, char* buffer, std::size_t size, std::error_code& ec) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(file.get(), buffer, want, &n, nullptr)) {
    const DWORD err = GetLastError();
    // The end of a file or of a pipe whose writer is gone.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) {
      ec.clear();
      return 0;
    }
    ec = from_windows_error(err);
    return 0;
  }
  ec.clear();
  return n;
}

namespace {

bool is_directory(const std::wstring& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::error_code make_dirs(const std::filesystem::path& path, int depth) {
  if (path.empty() || is_directory(native_path(path))) return {};
  if (depth > 512) return std::make_error_code(std::errc::filename_too_long);
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path && !(parent == path.root_path()))
    if (auto ec = make_dirs(parent, depth + 1)) return ec;
  if (CreateDirectoryW(native_path(path).c_str(), nullptr)) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    if (is_directory(native_path(path))) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  return from_windows_error(err);
}

}  // namespace

std::error_code create_directories(const std::filesystem::path& path) {
  if (win::has_nul(path)) return invalid();
  // "a/b/" names the same folder as "a/b".
  std::filesystem::path p = path;
  while (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  return make_dirs(p, 0);
}

Descriptor create_exclusive(const std::filesystem::path& path, unsigned mode, std::error_code& ec) {
  if (win::has_nul(path)) {
    ec = invalid();
    return Descriptor();
  }
  // CREATE_NEW fails on any existing name, a link included, and never writes through one.
  // Only the owner-write bit has a Windows counterpart (the read-only attribute); it is
  // left to the caller, who still writes the file.
  (void)mode;
  Descriptor fd(CreateFileW(native_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, win::SHARE_ALL,
                            nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  ec = fd.valid() ? std::error_code() : last_error();
  return fd;
}

std::error_code sync(const Descriptor& file) {
  if (!FlushFileBuffers(file.get())) return last_error();
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (win::has_nul(from) || win::has_nul(to)) return invalid();
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails (file_exists), and without
  // MOVEFILE_COPY_ALLOWED another volume fails with ERROR_NOT_SAME_DEVICE
  // (cross_device_link), which the callers answer with a copy.
  if (!MoveFileExW(native_path(from).c_str(), native_path(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return last_error();
  return {};
}

std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (win::has_nul(from) || win::has_nul(to)) return invalid();
  if (!MoveFileExW(native_path(from).c_str(), native_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return last_error();
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (win::has_nul(path)) return invalid();
  const std::wstring& p = native_path(path);
  const DWORD attrs = GetFileAttributesW(p.c_str());
  // A link to a folder (a junction too) is removed as a folder entry, never its target.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!RemoveDirectoryW(p.c_str())) return last_error();
    return {};
  }
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return std::make_error_code(std::errc::is_a_directory);
  if (!DeleteFileW(p.c_str())) return last_error();
  return {};
}

std::optional<std::string> home_of_user(const std::string& user) {
  if (user.empty() || user.find('\0') != std::string::npos) return std::nullopt;
  const std::wstring name = wide::to_utf16(user);
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return std::nullopt;
  std::vector<unsigned char> sid(sid_size);
  std::wstring domain(domain_size + 1, L'\0');
  if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_size,
                          &use))
    return std::nullopt;
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(sid.data(), &sid_text)) return std::nullopt;
  const std::wstring key =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + std::wstring(sid_text);
  LocalFree(sid_text);
  // The account's profile folder, as the profile list keeps it (with variables such as
  // %SystemDrive% expanded).
  wchar_t value[MAX_PATH * 4];
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ, nullptr,
                   value, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  return wide::to_utf8(value);
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category())
    return wide::error_text(static_cast<unsigned long>(ec.value()));
  return ec.message();
}

}  // namespace velarix::file
