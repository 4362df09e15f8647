// Handle-relative folder access and the tree walk on Windows. Entries are opened relative to
// the open folder's handle (NtCreateFile with a root directory), the last component never
// through a link (FILE_OPEN_REPARSE_POINT), so a junction or symbolic link planted below the
// start folder is never entered.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/platform/children.hpp"
#include "velarix_agent/platform/windows/file_common.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix::walk {
namespace {

using file::Descriptor;
using file::win::HandleInfo;

std::error_code from_status(NTSTATUS status) {
  return file::from_windows_error(RtlNtStatusToDosError(status));
}

std::error_code invalid() { return std::make_error_code(std::errc::invalid_argument); }
std::error_code loop() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

// A single name inside the folder: no separator, no NUL, not "." or "..".
bool valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

// Opens `name` relative to the folder handle `root`, never through a final link.
Descriptor open_relative(HANDLE root, std::string_view name, ACCESS_MASK access, ULONG options,
                         std::error_code& ec, ULONG disposition = FILE_OPEN) {
  if (!valid_name(name)) {
    ec = invalid();
    return {};
  }
  std::wstring wname = wide::to_utf16(name);
  if (wname.size() * sizeof(wchar_t) > 0xFFF0) {
    ec = std::make_error_code(std::errc::filename_too_long);
    return {};
  }
  UNICODE_STRING us;
  us.Buffer = wname.data();
  us.Length = static_cast<USHORT>(wname.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  const NTSTATUS st =
      NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   file::win::SHARE_ALL, disposition,
                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
                       FILE_OPEN_FOR_BACKUP_INTENT,
                   nullptr, 0);
  if (st < 0) {
    ec = from_status(st);
    return {};
  }
  ec.clear();
  return Descriptor(h);
}

Kind kind_of(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && file::win::is_link_tag(reparse_tag))
    return Kind::symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::other;
  return Kind::file;
}

Status status_of(const HandleInfo& info, bool as_link) {
  Status s;
  if (info.type != FILE_TYPE_DISK)
    s.kind = Kind::other;
  else if (as_link)
    s.kind = kind_of(info.attributes, info.reparse_tag);
  else
    s.kind = info.directory() ? Kind::directory : Kind::file;
  s.size = s.kind == Kind::file ? info.size : 0;
  s.mtime = info.type == FILE_TYPE_DISK ? file::win::epoch_seconds(info.write_time) : 0.0;
  s.dev = info.volume;
  s.ino = info.index;
  return s;
}

// A folder handle that is really a folder and, unless links are followed, not a link.
std::error_code check_folder(HANDLE h, bool allow_link) {
  std::error_code ec;
  auto info = file::win::handle_info(h, ec);
  if (!info) return ec;
  if (!allow_link && info->link()) return loop();
  if (!info->directory()) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

constexpr ACCESS_MASK DIR_ACCESS = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

bool mark_deleted(HANDLE h) {
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) != 0;
}

}  // namespace

Dir Dir::open(const std::filesystem::path& path, bool follow_link, std::error_code& ec) {
  if (file::win::has_nul(path)) {
    ec = invalid();
    return {};
  }
  Descriptor h(CreateFileW(file::win::native_path(path).c_str(), DIR_ACCESS | SYNCHRONIZE,
                           file::win::SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS |
                               (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                           nullptr));
  if (!h.valid()) {
    ec = file::win::last_error();
    return {};
  }
  if ((ec = check_folder(h.get(), follow_link))) return {};
  return Dir(std::move(h));
}

Dir Dir::open_child(std::string_view name, std::error_code& ec, bool) const {
  // A volume mounted in a folder is a reparse point, refused with the links, so no mount is
  // ever entered.
  Descriptor h = open_relative(fd_.get(), name, DIR_ACCESS, 0, ec);
  if (ec) return {};
  // A link (a junction included) is refused, as is anything that is not a folder.
  if ((ec = check_folder(h.get(), false))) return {};
  return Dir(std::move(h));
}

std::optional<Status> Dir::status(std::error_code& ec) const {
  auto info = file::win::handle_info(fd_.get(), ec);
  if (!info) return std::nullopt;
  return status_of(*info, false);
}

std::vector<Entry> Dir::list(std::error_code& ec) const {
  std::vector<Entry> out;
  ec.clear();
  // Every listing restarts at the folder's first entry, so listings repeat.
  alignas(8) unsigned char buf[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(fd_.get(), cls, buf, sizeof buf)) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      ec = file::from_windows_error(err);
      out.clear();
      return out;
    }
    cls = FileFullDirectoryInfo;
    for (std::size_t pos = 0;;) {
      const auto* d = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buf + pos);
      const std::wstring_view wname(d->FileName, d->FileNameLength / sizeof(wchar_t));
      if (wname != L"." && wname != L"..") {
        // For a reparse point the EA size field holds its tag.
        out.push_back({wide::to_utf8(wname), kind_of(d->FileAttributes, d->EaSize)});
      }
      if (d->NextEntryOffset == 0) break;
      pos += d->NextEntryOffset;
    }
  }
  return out;
}

std::optional<Status> Dir::stat(std::string_view name, bool follow_link,
                                std::error_code& ec) const {
  if (!follow_link) {
    Descriptor h = open_relative(fd_.get(), name, FILE_READ_ATTRIBUTES, 0, ec);
    if (ec) return std::nullopt;
    auto info = file::win::handle_info(h.get(), ec);
    if (!info) return std::nullopt;
    return status_of(*info, true);
  }
  // Following a link means resolving its target, which a handle-relative open of the last
  // component does not do: the entry is checked relative to the folder first, and only a
  // link is then opened by its full path.
  Descriptor h = open_relative(fd_.get(), name, FILE_READ_ATTRIBUTES, 0, ec);
  if (ec) return std::nullopt;
  auto info = file::win::handle_info(h.get(), ec);
  if (!info) return std::nullopt;
  if (!info->link()) return status_of(*info, false);
  // The folder's own path, as the system names it, and the entry's name below it.
  std::wstring dir(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(fd_.get(), dir.data(), static_cast<DWORD>(dir.size()),
                                            FILE_NAME_NORMALIZED);
  if (n == 0 || n >= dir.size()) {
    ec = file::win::last_error();
    return std::nullopt;
  }
  dir.resize(n);
  Descriptor target(CreateFileW((dir + L"\\" + wide::to_utf16(name)).c_str(), FILE_READ_ATTRIBUTES,
                                file::win::SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!target.valid()) {
    ec = file::win::last_error();
    return std::nullopt;
  }
  auto tinfo = file::win::handle_info(target.get(), ec);
  if (!tinfo) return std::nullopt;
  return status_of(*tinfo, false);
}

std::optional<std::string> Dir::read_link(std::string_view, std::error_code& ec) const {
  // Only the Linux tools read link targets.
  ec = std::make_error_code(std::errc::function_not_supported);
  return std::nullopt;
}

std::error_code Dir::unlink(std::string_view name) const {
  std::error_code ec;
  Descriptor h = open_relative(fd_.get(), name, DELETE | FILE_READ_ATTRIBUTES, 0, ec);
  if (ec) return ec;
  auto info = file::win::handle_info(h.get(), ec);
  if (!info) return ec;
  // A folder is not removed here; a link to one (a junction) is, as the link itself.
  if (info->directory() && !info->link()) return std::make_error_code(std::errc::is_a_directory);
  if (!mark_deleted(h.get())) return file::win::last_error();
  return {};
}

namespace {

// The system's full path of an open handle, without the "\\?\" prefix ("" when unknown).
std::wstring final_path(HANDLE h) {
  std::wstring out(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                            FILE_NAME_NORMALIZED);
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + out.substr(7);
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

}  // namespace

Dir Dir::open_parent(std::error_code& ec) const {
  std::wstring self = final_path(fd_.get());
  const std::size_t cut = self.find_last_of(L'\\');
  if (self.empty() || cut == std::wstring::npos) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  // A drive's root keeps its separator ("C:\").
  self.resize(cut == 2 && self.size() > 1 && self[1] == L':' ? cut + 1 : cut);
  Descriptor h(CreateFileW(self.c_str(), DIR_ACCESS | SYNCHRONIZE, file::win::SHARE_ALL, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
  if (!h.valid()) {
    ec = file::win::last_error();
    return {};
  }
  if ((ec = check_folder(h.get(), false))) return {};
  return Dir(std::move(h));
}

std::optional<std::uint32_t> Dir::owner(std::string_view, std::error_code& ec) const {
  // Owners are security identifiers here, not numbers.
  ec.clear();
  return std::nullopt;
}

std::error_code Dir::remove_dir(std::string_view name) const {
  std::error_code ec;
  Descriptor h = open_relative(fd_.get(), name, DELETE | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, ec);
  if (ec) return ec;
  // A link or a junction is left to unlink.
  if (auto e = check_folder(h.get(), false)) return e;
  // Removed when the handle closes; a folder that is not empty stays.
  if (!mark_deleted(h.get())) return file::win::last_error();
  return {};
}

file::Descriptor Dir::open_file(std::string_view name, std::error_code& ec) const {
  Descriptor h = open_relative(fd_.get(), name, GENERIC_READ | DELETE, FILE_NON_DIRECTORY_FILE, ec);
  if (ec) return {};
  auto info = file::win::handle_info(h.get(), ec);
  if (!info) return {};
  if (info->link()) {
    ec = loop();
    return {};
  }
  return h;
}

file::Descriptor Dir::create_file(std::string_view name, unsigned, std::error_code& ec) const {
  return open_relative(fd_.get(), name, GENERIC_READ | GENERIC_WRITE | DELETE,
                       FILE_NON_DIRECTORY_FILE, ec, FILE_CREATE);
}

std::error_code Dir::rename_to(std::string_view name, const Dir& to,
                               std::string_view to_name) const {
  std::error_code ec;
  Descriptor h = open_relative(fd_.get(), name, DELETE | FILE_READ_ATTRIBUTES, 0, ec);
  if (ec) return ec;
  if (!valid_name(to_name)) return invalid();
  const std::wstring wto = wide::to_utf16(to_name);
  // The new name is relative to the target folder's handle; an existing name is not replaced.
  // The native call takes the name as it is: SetFileInformationByHandle may turn it into a
  // full path first (Wine's does, and then refuses the root folder with
  // STATUS_INVALID_PARAMETER). FILE_RENAME_INFO has the layout of FILE_RENAME_INFORMATION.
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + wto.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = to.fd_.get();
  info->FileNameLength = static_cast<DWORD>(wto.size() * sizeof(wchar_t));
  std::memcpy(reinterpret_cast<unsigned char*>(info) + offsetof(FILE_RENAME_INFO, FileName),
              wto.data(), wto.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = NtSetInformationFile(h.get(), &io, info, static_cast<ULONG>(buf.size()),
                                           FileRenameInformation);
  if (st < 0) return from_status(st);
  return {};
}

std::error_code Dir::copy_in(const file::Descriptor& source, std::string_view name) const {
  std::error_code ec;
  auto info = file::win::handle_info(source.get(), ec);
  if (!info) return ec;
  Descriptor out = create_file(name, 0600, ec);
  if (ec) return ec;
  auto fail = [&](std::error_code e) {
    (void)mark_deleted(out.get());
    out.reset();
    return e;
  };
  std::vector<char> buf(1 << 20);
  std::uint64_t pos = 0;
  for (;;) {
    if (children_stopped()) return fail(std::make_error_code(std::errc::operation_canceled));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD n = 0;
    if (!ReadFile(source.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(file::win::last_error());
    }
    if (n == 0) break;
    if (auto e = file::write_all(out.get(), std::string_view(buf.data(), n))) return fail(e);
    pos += n;
  }
  FILE_BASIC_INFO basic{};
  basic.LastWriteTime.LowPart = info->write_time.dwLowDateTime;
  basic.LastWriteTime.HighPart = static_cast<LONG>(info->write_time.dwHighDateTime);
  basic.FileAttributes = info->attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!FlushFileBuffers(out.get())) return fail(file::win::last_error());
  (void)SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic);
  if (auto e = out.close()) return e;
  return {};
}

file::Descriptor Dir::copy_unnamed(const file::Descriptor&, std::error_code& ec) const {
  ec = std::make_error_code(std::errc::function_not_supported);
  return {};
}

std::error_code Dir::link_unnamed(const file::Descriptor&, std::string_view) const {
  return std::make_error_code(std::errc::function_not_supported);
}

std::size_t Dir::name_max() const { return 255; }

std::string Dir::real_path() const { return wide::to_utf8(final_path(fd_.get())); }

AnchoredPath open_anchored(const std::string& path, std::error_code& ec) {
  AnchoredPath out;
  const std::size_t cut = path.find_last_of("\\/");
  if (path.empty() || cut == std::string::npos || cut + 1 >= path.size()) {
    ec = invalid();
    return out;
  }
  std::string parent = path.substr(0, cut);
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';
  // The folder is opened once; every later step is relative to its handle.
  out.parent = Dir::open(parent, true, ec);
  if (ec) return out;
  out.name = path.substr(cut + 1);
  const std::string real = out.parent.real_path();
  out.real_location = real.empty() ? std::string() : join(real, out.name);
  return out;
}

// The Windows separator: "\\" (none added after a path that already ends in "/" or "\\").
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
  out.append(name);
  return out;
}

std::string path_text(const std::filesystem::path& path) { return file::win::utf8_path(path); }

std::filesystem::path display_path(const std::filesystem::path& path) {
  return std::filesystem::path(file::win::native_path(path));
}

}  // namespace velarix::walk
