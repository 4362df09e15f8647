// The least any client pays on this machine for the idle connection's rhythm, with none of
// its own work: woken by a timer once per interval, it reads /proc/stat and /proc/meminfo
// (the figures a heartbeat carries) and sends a heartbeat-sized message over loopback TCP;
// then it is woken again by the peer's small reply. No TLS, no JSON, no event library.
// bench/footprint.py runs it beside the agent and the reference client, so that their CPU
// figures can be read against what the system part of a heartbeat costs here (on a virtual
// machine, a wake-up from a long sleep costs far more than the work done once awake).
//   vx-wake-floor INTERVAL_SECONDS
// Prints "ready", then runs until it is signalled. The replying peer is a child process, so
// its cost is not counted in this process's figures.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const double interval = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (interval <= 0) return 2;
  // The peer listens on an ephemeral loopback port.
  const int lsn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lsn < 0 || ::bind(lsn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lsn, 1) != 0 || ::getsockname(lsn, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 2;
  const int one = 1;
  const pid_t peer = ::fork();
  if (peer < 0) return 2;
  if (peer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int c = ::accept(lsn, nullptr, nullptr);
    if (c < 0) ::_exit(0);
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[256];
    const char reply[] = R"({"type": "heartbeat_ack"})";
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) ::_exit(0);
      if (::write(c, reply, sizeof reply - 1) < 0) ::_exit(0);
    }
  }
  ::close(lsn);
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int stat_fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  const int meminfo_fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (stat_fd < 0 || meminfo_fd < 0) return 2;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const int tf = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  struct itimerspec its {};
  its.it_value.tv_sec = static_cast<time_t>(interval);
  its.it_value.tv_nsec = static_cast<long>((interval - double(its.it_value.tv_sec)) * 1e9);
  its.it_interval = its.it_value;
  ::timerfd_settime(tf, 0, &its, nullptr);
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = tf;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, tf, &ev);
  ev.data.fd = sock;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, sock, &ev);
  // About the size of a heartbeat message.
  const char beat[] =
      R"({"type": "heartbeat", "data": {"cpu_percent": 1.5, "ram_percent": 42.1, "uptime_seconds": 86400}})";
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[8192];
  for (;;) {
    struct epoll_event out {};
    if (::epoll_wait(ep, &out, 1, -1) != 1) continue;
    if (out.data.fd == tf) {
      unsigned long long expirations = 0;
      if (::read(tf, &expirations, sizeof expirations) < 0) continue;
      if (::pread(stat_fd, buf, sizeof buf, 0) < 0 || ::pread(meminfo_fd, buf, sizeof buf, 0) < 0) return 1;
      if (::write(sock, beat, sizeof beat - 1) < 0) return 1;
    } else if (::read(sock, buf, sizeof buf) <= 0) {
      return 1;
    }
  }
}
