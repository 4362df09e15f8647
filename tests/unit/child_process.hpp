#pragma once
// A real child process for tests: `script` run by /bin/sh, killed and reaped at the end of
// the scope unless the test reaped it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace vx_test {

struct ChildProcess {
  pid_t pid = -1;
  explicit ChildProcess(const std::string& script) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let the shell set traps
  }
  ~ChildProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Waits for the child; the signal that ended it, or -1.
  int reap() {
    int st = 0;
    if (pid > 0) ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
  }
};

}  // namespace vx_test
