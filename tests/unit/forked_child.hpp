#pragma once
// Running a blocking tool step in a forked child with a deadline: as nobody (root ignores
// permission bits), with lowered limits, or in a mount namespace of its own. The child sends
// its JSON answer through a pipe; a child that does not answer in time is killed.
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "velarix_agent/json.hpp"

namespace vx_test {

struct ChildOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(20)};
  bool as_nobody = false;
  // Runs in the child before the drop to nobody (limits, a mount namespace).
  std::function<void()> setup;
};

// Drops the calling process to nobody (uid and gid 65534, no supplementary groups).
inline bool drop_to_nobody() {
  if (::geteuid() != 0) return true;
  if (::setgroups(0, nullptr) != 0) return false;
  return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// A private mount namespace for the calling process: mounts made afterwards stay in it and
// vanish with it.
inline void private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error("making / private failed");
}

// Runs `fn` in a forked child and returns its answer; {"exception": what} when the setup or
// `fn` threw. Throws when the child fails or misses the deadline (it is killed then).
inline velarix::json in_child(const std::function<velarix::json()>& fn,
                              const ChildOptions& options = {}) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      if (options.setup) options.setup();
      if (options.as_nobody && !drop_to_nobody()) _exit(3);
      out = fn().dump(-1, ' ', false, velarix::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      out = velarix::json{{"exception", e.what()}}.dump(-1, ' ', false,
                                                        velarix::json::error_handler_t::replace);
    }
    const char* p = out.data();
    std::size_t left = out.size();
    while (left) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  const auto until = std::chrono::steady_clock::now() + options.deadline;
  auto left_ms = [&] {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return d.count() > 0 ? static_cast<int>(d.count()) : 0;
  };
  std::string text;
  bool eof = false;
  char buf[4096];
  while (!eof && left_ms() > 0) {
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, left_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  bool reaped = false;
  // After the end of the pipe the child is exiting: a short, bounded wait for it.
  for (int i = 0; eof && i < 2000 && !reaped; ++i) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    throw std::runtime_error("the child did not finish within " +
                             std::to_string(options.deadline.count()) + " ms");
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || text.empty())
    throw std::runtime_error("the child failed (status " + std::to_string(st) + ")");
  return velarix::json::parse(text);
}

}  // namespace vx_test
