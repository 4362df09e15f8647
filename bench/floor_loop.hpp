#pragma once
// The rhythm both floor programs (vx-wake-floor, vx-wss-floor) share: a timerfd that fires
// once per interval and the connection's socket in one epoll set, and the two /proc files a
// heartbeat's figures come from, kept open and re-read with pread.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstddef>
#include <ctime>

namespace floor_loop {

// About the size of a heartbeat message.
constexpr char kHeartbeat[] =
    R"({"type": "heartbeat", "data": {"cpu_percent": 1.5, "ram_percent": 42.1, "uptime_seconds": 86400}})";

struct Loop {
  int ep = -1;
  int timer = -1;
  int stat_fd = -1;
  int meminfo_fd = -1;
};

// Opens the /proc files and arms the timer; false when any of it fails.
inline bool start(Loop& l, double interval, int sock) {
  l.stat_fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  l.meminfo_fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  l.ep = ::epoll_create1(EPOLL_CLOEXEC);
  l.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (l.stat_fd < 0 || l.meminfo_fd < 0 || l.ep < 0 || l.timer < 0) return false;
  struct itimerspec its {};
  its.it_value.tv_sec = static_cast<time_t>(interval);
  its.it_value.tv_nsec = static_cast<long>((interval - double(its.it_value.tv_sec)) * 1e9);
  its.it_interval = its.it_value;
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = l.timer;
  if (::timerfd_settime(l.timer, 0, &its, nullptr) != 0 ||
      ::epoll_ctl(l.ep, EPOLL_CTL_ADD, l.timer, &ev) != 0)
    return false;
  ev.data.fd = sock;
  return ::epoll_ctl(l.ep, EPOLL_CTL_ADD, sock, &ev) == 0;
}

// Waits for the next event: 1 for the timer (its expirations consumed, the /proc files read
// into `buf`), 0 for the socket, -1 when the /proc files cannot be read.
inline int wait(const Loop& l, char* buf, std::size_t size) {
  for (;;) {
    struct epoll_event out {};
    if (::epoll_wait(l.ep, &out, 1, -1) != 1) continue;
    if (out.data.fd != l.timer) return 0;
    unsigned long long expirations = 0;
    if (::read(l.timer, &expirations, sizeof expirations) < 0) continue;
    if (::pread(l.stat_fd, buf, size, 0) < 0 || ::pread(l.meminfo_fd, buf, size, 0) < 0)
      return -1;
    return 1;
  }
}

}  // namespace floor_loop
