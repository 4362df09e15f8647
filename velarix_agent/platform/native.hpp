#pragma once
// Native interfaces that exist on one system only (Service Control Manager, access tokens,
// launchd). Each has a stand-in elsewhere, so the code that uses them builds everywhere.
#include <string>

namespace velarix::native {

// Windows: the Service Control Manager of the local machine can be opened (connect right).
bool scm_reachable();
// Windows: the process token's user SID in string form ("" when it cannot be read).
std::string process_user_sid();
// The SID of Windows' LocalSystem account.
inline constexpr const char* LOCAL_SYSTEM_SID = "S-1-5-18";
// Windows: whether the named service reports SERVICE_RUNNING; false on any failure.
bool service_is_running(const std::string& name);
// Whether this process has a standard output stream.
bool has_stdout();
// POSIX: SIGPIPE and SIGXFSZ ignored by this process, so that a write to a reader that went
// away or past a file-size limit fails (EPIPE, EFBIG) instead of ending the process. Windows
// has neither signal: a write there just fails.
void ignore_write_signals();

}  // namespace velarix::native
