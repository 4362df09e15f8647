// The parts of the real host that ask this system.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/host_system.hpp"
#include "velarix_agent/platform/linux/accounts.hpp"

namespace velarix {

std::string real_os_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "Linux";
  return u.sysname;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without the link the working directory stands in; the call reuses ec, so it does not throw and
  // gives an empty path if it fails too.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

namespace host_system {

std::filesystem::path home_dir() {
  // An empty HOME counts as unset. The account lookup after it goes by the real uid, not the
  // effective one, and "/" is the last resort.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto account = posix::account_of(::getuid()); account && account->home)
    return *account->home;
  return "/";
}

unsigned effective_uid() { return static_cast<unsigned>(::geteuid()); }

std::optional<long> parent_pid() { return static_cast<long>(::getppid()); }

}  // namespace host_system
}  // namespace velarix
