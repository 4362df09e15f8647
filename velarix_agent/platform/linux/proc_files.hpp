#pragma once
// Reading the /proc files of processes, and the owner of a process.
#include <cstdint>
#include <string>

namespace velarix::proc {

// A /proc file of a process (stat, status, cmdline: a few kilobytes at most) relative to
// `dirfd`, read in one go into `out` (its buffer is reused): the kernel writes the whole
// text at the first read, so a short read is the end. 0 or the errno.
int read_proc_file(int dirfd, const char* path, std::string& out);

enum class OwnerSource {
  automatic,    // the pidfd where the kernel answers PIDFD_GET_INFO, else status
  status_file,  // /proc/PID/status's Uid line
};

// 0 with `uid` set, or the errno: ENOENT or ESRCH when the process is gone, another value
// when its owner cannot be read. `procfd` is an open /proc; `scratch` a buffer the status
// reading may reuse. The real uid, as /proc/PID/status's first Uid figure gives it. Linux 6.13 and later tell the credentials through a pidfd, for about
// half the cost of having the kernel write out the whole status text; on an older kernel,
// or where pidfds are refused, the first failure makes every later call read status.
int real_uid_of(int procfd, std::int64_t pid, long long& uid, std::string& scratch,
                OwnerSource source = OwnerSource::automatic);

}  // namespace velarix::proc
