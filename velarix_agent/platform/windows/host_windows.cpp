// The parts of the real host that ask Windows.
#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <string>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/host_system.hpp"
#include "velarix_agent/platform/system_lookups.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix {

// Answers where the program lives, where the user's home and roaming data are, and what an
// environment variable holds. The directory lookups fall back step by step when a query fails,
// while the optional ones report absence as nullopt. Variable names and values are UTF-8 for
// callers and UTF-16 for the system.
std::string real_os_name() { return "Windows"; }

std::filesystem::path executable_dir() {
  // The module path may exceed MAX_PATH: grow until it fits.
  std::wstring buf(MAX_PATH, L'\0');
  // A truncated path returns the full buffer size, so only n below that size proves it fits. Eight
  // tries double 260 up to 33280 characters.
  for (int i = 0; i < 8; ++i) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) break;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf).parent_path();
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && path && *path) out = std::filesystem::path(std::wstring(path));
  // Freed on failure too, as the shell call requires; out already holds its own copy.
  CoTaskMemFree(path);
  return out;
}

std::optional<std::wstring> wide_env(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  // A 300-character value returns 301 first, then 300 in the resized buffer; the further tries
  // cover a value that grows between calls.
  for (int i = 0; i < 4; ++i) {
    // An empty value also returns 0 and may leave the last error untouched, so a stale
    // ERROR_ENVVAR_NOT_FOUND would make it look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // Set but empty, or not set at all.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);  // n is the size needed, the NUL included
  }
  return std::nullopt;
}

}  // namespace

namespace host_system {

std::filesystem::path home_dir() {
  if (auto profile = wide_env(L"USERPROFILE"); profile && !profile->empty())
    return std::filesystem::path(*profile);
  if (auto folder = known_folder(FOLDERID_Profile)) return *folder;
  return std::filesystem::path(L"C:\\");
}

unsigned effective_uid() { return 0; }

std::optional<long> parent_pid() { return std::nullopt; }

std::optional<std::string> env_var(const std::string& name) {
  // c_str() would end at an embedded NUL and look up a different, shorter name.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  auto v = wide_env(wide::to_utf16(name).c_str());
  if (!v) return std::nullopt;
  return wide::to_utf8(*v);
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  return known_folder(FOLDERID_RoamingAppData);
}

}  // namespace host_system
}  // namespace velarix
