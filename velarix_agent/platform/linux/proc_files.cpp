#include "velarix_agent/platform/linux/proc_files.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "velarix_agent/platform/linux/proc_parse.hpp"

namespace velarix::proc {
namespace {

// The first version of the kernel's struct pidfd_info (linux/pidfd.h, 6.13); later kernels
// accept this size and fill only what it holds.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid;
  std::uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::uint32_t spare0[1];
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long PIDFD_GET_INFO_V0 = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t PIDFD_INFO_CREDS_BIT = 1u << 1;

std::atomic<bool> pidfd_info_usable{true};

constexpr int ASK_STATUS = -1;      // this time only (no descriptor left, for example)
constexpr int ALWAYS_STATUS = -2;   // the kernel or a sandbox does not answer this way

// 0 with `uid` set, ESRCH when the process is gone, or one of the two above.
int uid_through_pidfd(std::int64_t pid, long long& uid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    const int err = errno;
    if (err == ESRCH) return ESRCH;
    // ENOSYS before Linux 5.3, EPERM under a seccomp filter.
    return err == ENOSYS || err == EPERM ? ALWAYS_STATUS : ASK_STATUS;
  }
  PidfdInfo info;
  std::memset(&info, 0, sizeof info);
  info.mask = PIDFD_INFO_CREDS_BIT;
  const int rc = ::ioctl(fd, PIDFD_GET_INFO_V0, &info);
  const int err = rc < 0 ? errno : 0;
  ::close(fd);
  if (rc == 0 && (info.mask & PIDFD_INFO_CREDS_BIT)) {
    uid = info.ruid;
    return 0;
  }
  if (rc < 0 && err == ESRCH) return ESRCH;  // ended and reaped since the pidfd was taken
  // ENOTTY or EINVAL before Linux 6.13 (no such request), or a reply without credentials.
  return ALWAYS_STATUS;
}

}  // namespace

int read_proc_file(int dirfd, const char* path, std::string& out) {
  int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.resize(4096);
  std::size_t have = 0;
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    have += static_cast<std::size_t>(n);
    if (n == 0 || have < out.size()) break;
    out.resize(out.size() * 2);
  }
  ::close(fd);
  out.resize(have);
  return err;
}

int real_uid_of(int procfd, std::int64_t pid, long long& uid, std::string& scratch, OwnerSource source) {
  if (source == OwnerSource::automatic && pidfd_info_usable.load(std::memory_order_relaxed)) {
    const int r = uid_through_pidfd(pid, uid);
    if (r >= 0) return r;
    if (r == ALWAYS_STATUS) pidfd_info_usable.store(false, std::memory_order_relaxed);
  }
  const std::string path = std::to_string(pid) + "/status";
  if (int err = read_proc_file(procfd, path.c_str(), scratch)) return err;
  std::optional<long long> u = parse_real_uid(scratch);
  if (!u) return EIO;
  uid = *u;
  return 0;
}

}  // namespace velarix::proc
