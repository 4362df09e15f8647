// Service Control Manager, access token and standard-stream checks on Windows.
#include <sddl.h>
#include <windows.h>

#include <vector>

#include "velarix_agent/platform/native.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix::native {

namespace {

// Asks Windows about services, the process's account and its standard output; a query that fails
// gives the same false or empty string as a negative answer. Service handles are closed by scope,
// the service before the manager it came from, while the access token is closed by hand at the end
// of its function.
struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h) CloseServiceHandle(h);
  }
};

}  // namespace

bool scm_reachable() {
  ServiceHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  return scm.h != nullptr;
}

// An empty result makes write_file_atomic create its file with the folder's inherited permissions
// instead of the restricted list.
std::string process_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::string out;
  DWORD size = 0;
  // Expected to fail: it only reports the size needed, since the SID's length varies.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size > 0 && size < (1u << 16)) {
    std::vector<unsigned char> buf(size);
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      // The Sid pointer leads into buf, so buf must outlive the conversion to text.
      const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
      wchar_t* text = nullptr;
      if (ConvertSidToStringSidW(user->User.Sid, &text)) {
        out = wide::to_utf8(text);
        LocalFree(text);
      }
    }
  }
  CloseHandle(token);
  return out;
}

bool service_is_running(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  ServiceHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return false;
  ServiceHandle service{OpenServiceW(scm.h, wide::to_utf16(name).c_str(), SERVICE_QUERY_STATUS)};
  if (!service.h) return false;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                            sizeof status, &needed))
    return false;
  // Starting, stopping and paused services count as not running.
  return status.dwCurrentState == SERVICE_RUNNING;
}

bool has_stdout() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return GetFileType(h) != FILE_TYPE_UNKNOWN;
}

void ignore_write_signals() {}

}  // namespace velarix::native
