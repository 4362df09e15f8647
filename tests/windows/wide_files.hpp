#pragma once
// Files and names as the Windows tests arrange and see them, with wide calls only, so that a
// name that is not ASCII is never read in a code page: a wide path as UTF-8 text, the names
// in a folder as the system lists them, a file planted with its content, and an environment
// variable set for a scope.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "velarix_agent/platform/windows/wide.hpp"

namespace vx_test {

inline std::string utf8(const std::filesystem::path& wide_path) {
  return velarix::wide::to_utf8(wide_path.native());
}

inline std::set<std::string> names_in_utf8(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(utf8(e.path().filename()));
  return out;
}

inline void plant(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << utf8(p);
  DWORD written = 0;
  const BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(h);
  ASSERT_TRUE(ok && written == data.size()) << utf8(p);
}

// A variable of this process's environment, set for the test's scope and put back after.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

}  // namespace vx_test
