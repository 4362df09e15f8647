// Shared pieces of the Windows file and folder code (file_*.cpp, walk_windows.cpp).
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/system_lookups.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix::file::win {

// GetLastError() mapped as from_windows_error does.
inline std::error_code last_error() { return from_windows_error(GetLastError()); }

// The wide form of a path. The agent's paths are UTF-8 text, but a std::filesystem::path
// built from a narrow string by this C++ library converts it in the C locale, one byte to
// one unit (U+0000..U+00FF). Such a path (every unit below U+0100, and read back as bytes
// it is valid UTF-8 with some non-ASCII) is decoded as the UTF-8 it was; a path built from
// wide text is taken as it is.
inline std::wstring native_path(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  bool high = false;
  std::string bytes;
  bytes.reserve(w.size());
  for (wchar_t c : w) {
    if (c >= 0x100) return w;
    if (c >= 0x80) high = true;
    bytes.push_back(static_cast<char>(c));
  }
  if (!high) return w;
  // Strict UTF-8: with MB_ERR_INVALID_CHARS a byte that is not part of a sequence fails.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                    static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return w;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                      out.data(), n);
  return out;
}

// The path as UTF-8 text (the form the agent reports).
inline std::string utf8_path(const std::filesystem::path& p) {
  return wide::to_utf8(native_path(p));
}

inline bool has_nul(const std::filesystem::path& p) {
  return p.native().find(L'\0') != std::wstring::npos;
}

// Readers and writers never keep another program (or the agent's own rename of a file it
// holds open) from reading, writing, renaming or deleting the file.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME (100 ns since 1601) as seconds since the epoch.
inline double epoch_seconds(const FILETIME& ft) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t EPOCH_TICKS = 116444736000000000ULL;
  return (static_cast<double>(ticks) - static_cast<double>(EPOCH_TICKS)) / 1e7;
}

// A reparse point that names another object: a symbolic link or a junction (mount point).
// A reparse point without a tag (Windows never stores tag 0; Wine lists a link of its host
// system so) is taken for a link too, so it is never entered.
inline bool is_link_tag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == 0;
}

// What the handle's file system object is, by its attributes and reparse tag.
struct HandleInfo {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  DWORD type = FILE_TYPE_UNKNOWN;  // GetFileType
  std::uint64_t size = 0;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  FILETIME write_time{};

  bool directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool link() const {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(reparse_tag);
  }
};

inline std::optional<HandleInfo> handle_info(HANDLE h, std::error_code& ec) {
  HandleInfo out;
  // FILE_TYPE_UNKNOWN is also the answer for a failure, told apart by the last error.
  SetLastError(NO_ERROR);
  out.type = GetFileType(h);
  if (out.type != FILE_TYPE_DISK) {
    // A pipe, a console or a device has no file information to ask for.
    if (out.type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
      ec = last_error();
      return std::nullopt;
    }
    ec.clear();
    return out;
  }
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(h, &bh)) {
    ec = last_error();
    return std::nullopt;
  }
  out.attributes = bh.dwFileAttributes;
  out.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  out.volume = bh.dwVolumeSerialNumber;
  out.index = (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  out.write_time = bh.ftLastWriteTime;
  if (out.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
      out.reparse_tag = tag.ReparseTag;
  }
  if (out.directory()) out.size = 0;
  ec.clear();
  return out;
}

// Opens any file system object (a folder included) for reading its attributes only; a final
// link is opened itself unless `follow_link`.
inline HANDLE open_attributes(const std::filesystem::path& path, bool follow_link) {
  return CreateFileW(native_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                     OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

}  // namespace velarix::file::win
