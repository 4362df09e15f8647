// Child processes on Linux: posix_spawn into an own process group, both pipes read to the
// end together with the exit through a pidfd, the whole group killed at the time-out. The
// child is reaped only once the run is over, so a kill never reaches a reused pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <mutex>
#include <set>

#include "velarix_agent/platform/children.hpp"
#include "velarix_agent/platform/output_capture.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/stream_collector.hpp"

extern char** environ;

namespace velarix {
namespace {

// Children started and not yet reaped. A pid stays here until its waitpid has succeeded, so
// a pid (and its process group) in this set cannot belong to another process.
struct Children {
  std::mutex mutex;
  std::set<pid_t> live;
  bool stopped = false;
};
Children& children() {
  static Children* c = new Children();  // never destroyed: children may end during exit
  return *c;
}

namespace asio = boost::asio;
using runner::StreamCollector;
using runner::timeout_text;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// A started child: its pid, the parent's ends of the two pipes and a pidfd (or -1 when
// the kernel has none). An ended child is left a zombie until the run is over, so its pid
// and its process group cannot be taken by another process while a time-out may still kill
// them; it is reaped only at the end. Until reaped, destruction kills the group and reaps
// the child, so no path leaves a zombie or a runaway behind.
struct Child {
  pid_t pid = -1;
  Fd in, out, err, pidfd;
  bool exited = false;  // ended, not necessarily reaped
  bool reaped = false;
  int status = 0;

  Child() = default;
  Child(Child&& o) noexcept
      : pid(std::exchange(o.pid, -1)),
        in(std::move(o.in)),
        out(std::move(o.out)),
        err(std::move(o.err)),
        pidfd(std::move(o.pidfd)),
        exited(o.exited),
        reaped(o.reaped),
        status(o.status) {}
  ~Child() {
    if (pid > 0 && !reaped) {
      kill_group();
      reap_blocking();
    }
  }
  // SIGKILL to the child (through its pidfd) and to its process group. Only while the
  // child is not reaped: until then neither its pid nor its group id can be reused.
  void kill_group() const {
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    if (pidfd.get() < 0 || pidfd_send_signal(pidfd.get(), SIGKILL) != 0)
      ::kill(pid, SIGKILL);  // no pidfd: the unreaped pid is still ours
  }
  // Whether the child has ended, without reaping it.
  bool check_exited() {
    if (exited || reaped) return true;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if ((r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD)) exited = true;
    return exited;
  }
  // Reaps an ended child (does not block once check_exited() said so).
  void reap() {
    if (reaped) return;
    std::lock_guard lock(children().mutex);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    status = st;
    children().live.erase(pid);
  }
  // Leaves the registry, then waits (only after the child has been killed, so the wait is
  // short and no lock is held through it).
  void reap_blocking() {
    if (reaped) return;
    {
      std::lock_guard lock(children().mutex);
      children().live.erase(pid);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    status = st;
  }
  int exit_code() const {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
  }
};

bool is_agent_token(std::string_view key) { return key == AGENT_TOKEN_VARIABLE; }

std::vector<std::string> child_environment(const RunOptions& o) {
  std::vector<std::string> env;
  auto keep = [&](std::string_view key) {
    return !is_agent_token(key) && o.env_extra.count(std::string(key)) == 0;
  };
  if (o.env) {
    for (const auto& [k, v] : *o.env)
      if (keep(k)) env.push_back(k + "=" + v);
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (keep(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : o.env_extra)
    if (!is_agent_token(k)) env.push_back(k + "=" + v);
  return env;
}

Child spawn(const std::vector<std::string>& argv, const RunOptions& o) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos)
      throw std::invalid_argument("an argument contains a NUL character");
  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  Fd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  Fd err_r(err_p[0]), err_w(err_p[1]);
  Fd in_r, in_w;
  if (o.input) {
    int in_p[2];
    if (::pipe2(in_p, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    in_r.reset(in_p[0]);
    in_w.reset(in_p[1]);
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (in_r.get() >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // sockets of the agent stay ours
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
  // Own process group, so a time-out can end the whole command; signals as a fresh
  // program expects them (the agent may ignore SIGPIPE).
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto env_strings = child_environment(o);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::fflush(stdout);  // a child must never repeat our buffered output
  pid_t pid = -1;
  int rc;
  {
    // Started and registered under one lock, so kill_all_children() misses no child.
    std::lock_guard lock(children().mutex);
    if (children().stopped) {
      rc = ECANCELED;
    } else {
      // Bare names are looked up in PATH (the agent's own PATH, whatever `env` says).
      rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
      if (rc == 0) children().live.insert(pid);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == ECANCELED) throw std::runtime_error("the agent is stopping");
  if (rc != 0) throw_errno(rc, argv[0]);

  Child c;
  c.pid = pid;
  c.in = std::move(in_w);
  c.out = std::move(out_r);
  c.err = std::move(err_r);
  c.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return c;
}

// write() that cannot raise SIGPIPE in this process: a child that closes its input early
// gives EPIPE here instead (the signal is blocked in this thread and a pending one that the
// write caused is taken back).
ssize_t write_without_sigpipe(int fd, const char* p, std::size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t w = ::write(fd, p, n);
  const int err = errno;
  if (w < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

class PosixRunner : public ProcessRunner {
 public:
  RunResult run(const std::vector<std::string>& argv, const RunOptions& o) override {
    const auto deadline = std::chrono::steady_clock::now() + o.timeout;
    Child c = spawn(argv, o);
    StreamCollector out(o, true), err(o, false);
    bool out_open = true, err_open = true;
    std::size_t input_done = 0;
    if (c.in.get() >= 0 && o.input->empty()) c.in.reset();
    std::vector<char> buf(65536);
    while (out_open || err_open || !c.exited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        c.kill_group();
        c.reap_blocking();
        throw TimeoutError(timeout_text(o.timeout));
      }
      pollfd fds[4];
      int n = 0, out_i = -1, err_i = -1, pid_i = -1, in_i = -1;
      if (c.in.get() >= 0) fds[in_i = n++] = {c.in.get(), POLLOUT, 0};
      if (out_open) fds[out_i = n++] = {c.out.get(), POLLIN, 0};
      if (err_open) fds[err_i = n++] = {c.err.get(), POLLIN, 0};
      if (!c.exited && c.pidfd.get() >= 0) fds[pid_i = n++] = {c.pidfd.get(), POLLIN, 0};
      // Without a pidfd the exit is checked every 20 ms.
      int wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
      if (c.pidfd.get() < 0 && !c.exited) wait_ms = std::min(wait_ms, 20);
      const int pr = ::poll(fds, n, wait_ms);
      if (pr < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "poll");
      }
      auto drain = [&](int idx, Fd& fd, bool& open, StreamCollector& into) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t got = ::read(fd.get(), buf.data(), buf.size());
        if (got > 0) {
          into.write(buf.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          open = false;
          fd.reset();
        }
      };
      if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const std::string& input = *o.input;
        const ssize_t w = write_without_sigpipe(c.in.get(), input.data() + input_done,
                                                std::min<std::size_t>(input.size() - input_done, 65536));
        if (w > 0) input_done += static_cast<std::size_t>(w);
        // All written, or the child no longer reads: its input ends here.
        if (input_done >= input.size() || (w < 0 && errno != EINTR && errno != EAGAIN)) c.in.reset();
      }
      drain(out_i, c.out, out_open, out);
      drain(err_i, c.err, err_open, err);
      if (!c.exited && (pid_i < 0 || (fds[pid_i].revents & POLLIN))) c.check_exited();
    }
    c.reap();
    RunResult r;
    r.exit_code = c.exit_code();
    out.finish(r, argv[0]);
    err.finish(r, argv[0]);
    return r;
  }

  asio::awaitable<RunResult> run_async(std::vector<std::string> argv, RunOptions o) override {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    if (o.input) throw std::invalid_argument("an awaited run takes no input");
    Child c = spawn(argv, o);
    asio::posix::stream_descriptor out(ex, c.out.release());
    asio::posix::stream_descriptor err(ex, c.err.release());
    StreamCollector out_c(o, true), err_c(o, false);
    asio::steady_timer timer(ex);
    timer.expires_after(o.timeout);
    std::variant<std::monostate, std::monostate> which;
    if (c.pidfd.get() >= 0) {
      // The descriptor waits on a copy; the child keeps its own pidfd for the kill.
      asio::posix::stream_descriptor pidfd(ex, ::fcntl(c.pidfd.get(), F_DUPFD_CLOEXEC, 0));
      which = co_await ((read_all(out, out_c) && read_all(err, err_c) && wait_exit(pidfd, c)) ||
                        timer.async_wait(asio::use_awaitable));
      if (which.index() == 1) {
        c.kill_group();
        // The killed child ends at once; wait for that without blocking the loop.
        asio::steady_timer bound(ex);
        bound.expires_after(std::chrono::seconds(5));
        co_await (wait_exit(pidfd, c) || bound.async_wait(asio::use_awaitable));
      }
    } else {
      which = co_await ((read_all(out, out_c) && read_all(err, err_c) && poll_exit(c)) ||
                        timer.async_wait(asio::use_awaitable));
      if (which.index() == 1) c.kill_group();
    }
    if (which.index() == 1) {
      c.reap_blocking();
      throw TimeoutError(timeout_text(o.timeout));
    }
    c.reap();
    RunResult r;
    r.exit_code = c.exit_code();
    out_c.finish(r, argv[0]);
    err_c.finish(r, argv[0]);
    co_return r;
  }

 private:
  static asio::awaitable<void> read_all(asio::posix::stream_descriptor& d, StreamCollector& into) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      into.write(buf.data(), n);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return;  // end of file (or a broken pipe: nothing more to read)
    }
  }
  static asio::awaitable<void> wait_exit(asio::posix::stream_descriptor& pidfd, Child& c) {
    while (!c.check_exited())
      co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
  static asio::awaitable<void> poll_exit(Child& c) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!c.check_exited()) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> make_process_runner() { return std::make_shared<PosixRunner>(); }

void kill_all_children() {
  std::lock_guard lock(children().mutex);
  children().stopped = true;
  for (pid_t pid : children().live) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case the child left its group
  }
}

bool children_stopped() {
  std::lock_guard lock(children().mutex);
  return children().stopped;
}

void reset_children_for_tests() {
  std::lock_guard lock(children().mutex);
  children().stopped = false;
}

}  // namespace velarix
