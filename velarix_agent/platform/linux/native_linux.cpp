// Stand-ins of the Windows-only interfaces on this system.
#include <fcntl.h>

#include <csignal>

#include "velarix_agent/platform/native.hpp"

namespace velarix::native {

bool scm_reachable() { return false; }
std::string process_user_sid() { return ""; }
bool service_is_running(const std::string&) { return false; }
bool has_stdout() { return ::fcntl(1, F_GETFD) != -1; }
void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace velarix::native
