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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "floor_loop.hpp"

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
  floor_loop::Loop loop;
  if (!floor_loop::start(loop, interval, sock)) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[8192];
  for (;;) {
    const int event = floor_loop::wait(loop, buf, sizeof buf);
    if (event < 0) return 1;
    if (event == 1) {
      if (::write(sock, floor_loop::kHeartbeat, sizeof floor_loop::kHeartbeat - 1) < 0) return 1;
    } else if (::read(sock, buf, sizeof buf) <= 0) {
      return 1;
    }
  }
}
