// The process and system information facility on Linux: /proc, /sys, getifaddrs, utmp,
// statvfs. The meanings of the figures follow the common administration tools.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/linux/accounts.hpp"
#include "velarix_agent/platform/linux/proc_files.hpp"
#include "velarix_agent/platform/linux/proc_parse.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix {
namespace {

using proc::read_proc_file;

// Refusals (EACCES, EPERM) leave as AccessDenied and other codes as system_error, so callers can
// tell them apart. The code comes in as an argument because a close made before the throw could
// already have overwritten errno.
[[noreturn]] void throw_errno(int err, const std::string& what) {
  if (err == EACCES || err == EPERM)
    throw AccessDenied(what + ": " + std::generic_category().message(err));
  throw std::system_error(err, std::generic_category(), what);
}

// Reads a whole (small or large) file; the errno on failure, 0 on success.
int read_file_at(int dirfd, const char* path, std::string& out) {
  // Whatever an earlier read left is dropped even when the open fails. A read that breaks off
  // midway can leave partial text behind, so the return value decides whether the text counts.
  out.clear();
  int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[8192];
  // Files in /proc report a size of zero, so the length cannot be asked for beforehand: chunks are
  // appended until read returns 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // errno is saved before close, which may set it to something else.
    int err = n < 0 ? errno : 0;
    ::close(fd);
    return err;
  }
}

// User names by uid, kept across listings: the account database is read once per uid and
// again only when a name was not found (an account added since) or after a minute.
class UserNames {
 public:
  // The reference points into the map. A later call may overwrite the entry or clear the map, so
  // the caller copies the name at once.
  const std::string& name(long long uid);

 private:
  // With found false, name holds the uid in digits, and the entry expires sooner than one with a
  // real name.
  struct Entry {
    std::string name;
    bool found = false;
    std::chrono::steady_clock::time_point when;
  };
  std::unordered_map<long long, Entry> by_uid_;
};

std::string read_file(const std::string& path) {
  std::string s;
  if (int err = read_file_at(AT_FDCWD, path.c_str(), s)) throw_errno(err, path);
  return s;
}

// For files that may be absent: a failure of whatever kind gives nullopt, while an existing empty
// file gives an empty string.
std::optional<std::string> try_read(const std::string& path) {
  std::string s;
  if (read_file_at(AT_FDCWD, path.c_str(), s) != 0) return std::nullopt;
  return s;
}

// A system-wide /proc file read again and again (every heartbeat): opened once, re-read from
// the start with pread, which makes the kernel produce the text anew. One system call per
// read instead of four (open, two reads, close). A descriptor that stops working is
// reopened once per read. The text is parsed where it was read, in the file's own buffer.
class ProcFile {
 public:
  // The pointer is kept, not the text, so the path must outlive the object; the string literals
  // passed below do.
  explicit ProcFile(const char* path) : path_(path) {}
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;
  ~ProcFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // What f returns for the text read now; the view lives for the call only (the next read
  // reuses the buffer), and reads of this file wait meanwhile.
  template <class F>
  auto parse(F&& f) {
    // The lock is held while f runs as well. An f that called parse on the same file would wait
    // for itself.
    std::lock_guard lock(mutex_);
    int err = 0;
    // The first pass may use a descriptor kept from earlier. If its read fails, the descriptor is
    // closed and the second pass opens a new one; a failed open throws at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) {
        fd_ = ::open(path_, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw_errno(errno, path_);
      }
      std::size_t size = 0;
      err = read_whole(size);
      if (err == 0) return f(std::string_view(buf_.data(), size));
      ::close(fd_);
      fd_ = -1;
    }
    throw_errno(err, path_);
  }

 private:
  // Reads into a buffer kept between reads (no clearing of a fresh one every time).
  int read_whole(std::size_t& size) {
    if (buf_.size() < 4096) buf_.resize(4096);
    for (;;) {
      ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      // A read that leaves room in the buffer is taken as the whole text. One that fills it
      // exactly is ambiguous: 4096 bytes read into 4096 may be all or just the start, so it is
      // repeated with 8192.
      if (static_cast<std::size_t>(n) < buf_.size()) {
        size = static_cast<std::size_t>(n);
        return 0;
      }
      // The text may be longer than the buffer: read it again, whole, into a larger one.
      if (buf_.size() >= (std::size_t{16} << 20)) return EFBIG;
      buf_.resize(buf_.size() * 2);
    }
  }

  const char* path_;
  // Guards fd_ and buf_, which change with a read.
  std::mutex mutex_;
  int fd_ = -1;
  std::string buf_;
};

ProcFile& proc_stat_file() {
  // The object is allocated and not deleted, so no destructor closes it at exit while another
  // thread may still be reading. The facilities of this process share it, and its mutex orders
  // their reads.
  static auto* f = new ProcFile("/proc/stat");  // kept for the process's lifetime
  return *f;
}

ProcFile& proc_meminfo_file() {
  static auto* f = new ProcFile("/proc/meminfo");
  return *f;
}

// The aggregate counters are required: without them this throws, which the facility's constructor
// swallows and cpu_percent passes on to its caller.
proc::CpuTimes cpu_times_of(std::string_view stat) {
  if (auto v = proc::parse_cpu_times(stat)) return *v;
  throw std::runtime_error("no cpu line in /proc/stat");
}

using proc::leading_number;
using proc::StatLine;
using proc::status_word;

// Name of a process: the stat name, or the base name of argv[0] when the kernel's
// 15-character cut hides a longer name that argv[0] continues.
std::string full_name(int procfd, const std::string& pid_dir, std::string name) {
  // The kernel keeps at most 15 characters, so a shorter name cannot have been cut and the read of
  // cmdline is saved. A 14-character name returns here, a 15-character one goes on.
  if (name.size() < 15) return name;
  std::string cmd;
  if (read_proc_file(procfd, (pid_dir + "/cmdline").c_str(), cmd) != 0) return name;
  return proc::name_from_cmdline(name, cmd);
}

const std::string& UserNames::name(long long uid) {
  const auto now = std::chrono::steady_clock::now();
  auto it = by_uid_.find(uid);
  if (it != by_uid_.end() && it->second.found && now - it->second.when < std::chrono::minutes(1))
    return it->second.name;
  // An unknown uid is remembered too, for 5 seconds instead of 60. Without this, 200 processes of
  // one deleted account would mean 200 searches of the account database in a single listing.
  if (it != by_uid_.end() && !it->second.found && now - it->second.when < std::chrono::seconds(5))
    return it->second.name;
  Entry e;
  e.when = now;
  if (auto n = posix::user_name_of(static_cast<unsigned>(uid))) {
    e.name = std::move(*n);
    e.found = true;
  } else {
    // Without an account the uid itself is shown, 1234 as "1234".
    e.name = std::to_string(uid);
  }
  // Clearing comes before the insertion, so the entry whose reference is returned survives it.
  if (by_uid_.size() > 4096) by_uid_.clear();  // a bound, whatever the machine holds
  return (by_uid_[uid] = std::move(e)).name;
}

// Seconds on the steady clock, which setting the wall clock does not move. Its origin is
// arbitrary, so the difference of two values is what counts.
double seconds_now_monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Called by number, so the C library need not have a wrapper for it. Like other system calls made
// this way it returns -1 and sets errno on failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Owns the pidfd and ties it to one process. Signals and waits go through the pidfd, which does
// not follow a reused pid; reads under /proc go by number, so read_stat has to check that the
// number still means the same process.
class LinuxProcessHandle : public ProcessHandle {
 public:
  LinuxProcessHandle(std::int64_t pid, int pidfd, unsigned long long start)
      : pid_(pid), fd_(pidfd), start_(start) {}
  ~LinuxProcessHandle() override { ::close(fd_); }
  std::int64_t pid() const override { return pid_; }

  std::string name() override {
    // This comes first because it throws when the process is gone, before there is a descriptor to
    // close.
    StatLine s = read_stat();
    int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string n = full_name(procfd, std::to_string(pid_), s.name);
    ::close(procfd);
    return n;
  }
  std::string status() override { return status_word(read_stat().state); }
  // Sending the signal does not wait for the end. The process can catch or ignore SIGTERM but not
  // SIGKILL; wait_for tells whether it has gone.
  void terminate() override { send(SIGTERM); }
  void kill() override { send(SIGKILL); }

  bool wait_for(std::chrono::milliseconds timeout) override {
    // The end is fixed once, so a wait interrupted by signals resumes with the time left instead
    // of starting over.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A negative timeout would make poll wait without limit, so time already used up counts as
      // 0, which still makes one check. A pidfd turns readable when its process exits, even if the
      // parent has not reaped it yet.
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) throw_errno(errno, "poll");
    }
  }

 private:
  // The stat line of this very process: a pid reused since the handle was opened has
  // another start time, and the pidfd tells whether ours still exists.
  StatLine read_stat() {
    std::string text;
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    int err = read_file_at(AT_FDCWD, path.c_str(), text);
    // A process that is gone shows as ENOENT at the open, or as ESRCH when it ends between the
    // open and the read.
    if (err == ENOENT || err == ESRCH) throw NoSuchProcess(pid_);
    if (err) throw_errno(err, path);
    auto s = proc::parse_stat(text);
    if (!s || s->start_time != start_) throw NoSuchProcess(pid_);
    // Signal 0 delivers nothing and just checks. Only ESRCH means gone; EPERM is let through
    // because a process that may not be signalled does exist.
    if (pidfd_send_signal(fd_, 0) != 0 && errno == ESRCH) throw NoSuchProcess(pid_);
    return std::move(*s);
  }
  void send(int sig) {
    if (pidfd_send_signal(fd_, sig) == 0) return;
    // Saved before the strings below are built, since their allocations could change errno.
    int err = errno;
    if (err == ESRCH) throw NoSuchProcess(pid_);
    if (err == EPERM || err == EACCES)
      throw AccessDenied("access denied (pid=" + std::to_string(pid_) + ")");
    throw_errno(err, "signal " + std::to_string(sig) + " to pid " + std::to_string(pid_));
  }
  std::int64_t pid_;
  int fd_;
  // The start time from the stat line, fixed at opening. Together with the pid it identifies the
  // process.
  unsigned long long start_;
};

// One process's CPU use at one listing. start exposes a reused pid, ticks is the running total,
// and when is on the clock of seconds_now_monotonic.
struct CpuSample {
  unsigned long long start = 0;
  unsigned long long ticks = 0;
  double when = 0.0;
};

// Two groups of state are kept between calls: the CPU counters under cpu_mutex_ and the
// per-process samples under proc_mutex_. No method holds both locks, so there is no order between
// them to respect.
class LinuxFacility : public SystemFacility {
 public:
  LinuxFacility() {
    try {
      // Gives the first cpu_percent something to compare with, so it covers the time since
      // construction. If the read fails, the counters stay zero and the first result is measured
      // against those.
      prev_cpu_ = proc_stat_file().parse(cpu_times_of);
    } catch (const std::exception&) {
    }
  }

  MemoryInfo virtual_memory() override { return proc_meminfo_file().parse(proc::parse_meminfo); }

  double cpu_percent() override {
    struct Sample {
      proc::CpuTimes times;
      std::optional<double> boot;
    };
    // The boot time asked for right after (a heartbeat's uptime) comes from this same text.
    const Sample now = proc_stat_file().parse([](std::string_view stat) {
      return Sample{cpu_times_of(stat), proc::parse_boot_time(stat)};
    });
    std::lock_guard lock(cpu_mutex_);
    // The result covers the time since the previous call, whoever made it. Two callers of one
    // facility therefore shorten each other's interval.
    const proc::CpuTimes prev = std::exchange(prev_cpu_, now.times);
    last_boot_ = now.boot;
    last_stat_at_ = std::chrono::steady_clock::now();
    return proc::cpu_percent_between(prev, now.times);
  }

  std::optional<int> cpu_count_logical() override {
    // Counts the processors online now, not those installed, so the figure can change while the
    // program runs.
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return static_cast<int>(n);
  }

  std::optional<int> cpu_count_physical() override {
    // Hardware threads of one core carry the same sibling list, so the number of distinct lists is
    // the number of cores. If cpu0 and cpu4 both read "0,4", they add one entry, and eight such
    // processors give four cores.
    std::set<std::string> cores;
    DIR* d = ::opendir("/sys/devices/system/cpu");
    if (!d) return std::nullopt;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      // The digit after "cpu" keeps out neighbours such as cpufreq and cpuidle.
      if (n.size() < 4 || n.rfind("cpu", 0) != 0 || !std::isdigit(static_cast<unsigned char>(n[3])))
        continue;
      const std::string base = "/sys/devices/system/cpu/" + n + "/topology/";
      auto v = try_read(base + "core_cpus_list");
      // Kernels without core_cpus_list offer the list under this older name.
      if (!v) v = try_read(base + "thread_siblings_list");
      if (v) cores.insert(std::string(text::trim_ascii(*v)));
    }
    ::closedir(d);
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
  }

  std::optional<double> cpu_freq_mhz() override {
    double sum = 0;
    int n = 0;
    DIR* d = ::opendir("/sys/devices/system/cpu");
    if (d) {
      while (auto* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("cpu", 0) != 0 || name.size() < 4 ||
            !std::isdigit(static_cast<unsigned char>(name[3])))
          continue;
        auto v = try_read("/sys/devices/system/cpu/" + name + "/cpufreq/scaling_cur_freq");
        double khz = 0;
        if (v && leading_number(text::trim_ascii(*v), khz)) {
          // The kernel gives kHz: 2400000 adds 2400 MHz. Processors without a readable figure are
          // left out of the average.
          sum += khz / 1000.0;
          ++n;
        }
      }
      ::closedir(d);
    }
    if (n > 0) return sum / n;
    // Reached just when sysfs gave no figure, so sum and n are still zero and the two sources do
    // not mix.
    if (auto info = try_read("/proc/cpuinfo")) {
      for (double mhz : proc::cpuinfo_mhz(*info)) {
        sum += mhz;
        ++n;
      }
    }
    if (n > 0) return sum / n;
    return std::nullopt;
  }

  double boot_time() override {
    std::optional<double> boot;
    bool recent = false;
    {
      std::lock_guard lock(cpu_mutex_);
      // Within 250 ms of a cpu_percent the boot time kept from its text is used, even if it was
      // missing there, which then ends in the error below. Otherwise the file is read again, after
      // the lock is released.
      recent = last_stat_at_ &&
               std::chrono::steady_clock::now() - *last_stat_at_ < std::chrono::milliseconds(250);
      boot = last_boot_;
    }
    if (!recent) boot = proc_stat_file().parse(proc::parse_boot_time);
    if (boot) return *boot;
    throw std::runtime_error("no btime line in /proc/stat");
  }

  std::vector<Partition> disk_partitions(bool all) override {
    std::set<std::string> physical;
    if (!all) {
      for (auto& type : proc::parse_device_filesystems(read_file("/proc/filesystems")))
        physical.insert(std::move(type));
      // The kernel lists zfs among the types without a device although it lives on disks, so it is
      // added by hand.
      physical.insert("zfs");
    }
    std::vector<Partition> out;
    // These are the mounts in this process's own mount namespace. With all set, pseudo file
    // systems stay in the list.
    for (auto& p : proc::parse_mounts(read_file("/proc/self/mounts"))) {
      if (!all) {
        if (p.device.empty() || p.device == "none") continue;
        if (!physical.count(p.fstype)) continue;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  DiskUsage disk_usage(const std::string& path) override {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) throw_errno(errno, path);
    DiskUsage u;
    const unsigned long long fr = v.f_frsize;
    u.total = v.f_blocks * fr;
    u.used = (v.f_blocks - v.f_bfree) * fr;
    u.free = v.f_bavail * fr;
    // Blocks reserved for root are in f_bfree but not in f_bavail, so the percentage is of what
    // ordinary users can fill. With 1000 blocks, 300 free and 250 available, used is 700 and the
    // result 700 / 950 = 73.7, not 70. File systems with no blocks give 0.
    const double denom = double(u.used) + double(u.free);
    u.percent = denom > 0 ? round_to(double(u.used) / denom * 100.0, 1) : 0.0;
    return u;
  }

  std::vector<NetInterface> net_if_addrs() override {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw_errno(errno, "getifaddrs");
    struct Groups {
      std::vector<InterfaceAddress> v4, v6, link;
    };
    // getifaddrs gives one entry per address, so an interface appears several times. This keeps
    // the order of first appearance, which the map loses.
    std::vector<std::string> order;
    std::unordered_map<std::string, Groups> by_name;
    for (auto* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      std::string name = a->ifa_name;
      if (!by_name.count(name)) order.push_back(name);
      Groups& g = by_name[name];
      // The group exists by now, so an interface without an address is still reported, with an
      // empty list.
      if (!a->ifa_addr) continue;
      const int fam = a->ifa_addr->sa_family;
      if (fam == AF_INET || fam == AF_INET6) {
        InterfaceAddress ia;
        ia.family = fam == AF_INET ? "AF_INET" : "AF_INET6";
        ia.address = numeric_host(a->ifa_addr, fam);
        if (a->ifa_netmask) ia.netmask = numeric_host(a->ifa_netmask, fam, true);
        (fam == AF_INET ? g.v4 : g.v6).push_back(std::move(ia));
      } else if (fam == AF_PACKET) {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        std::string mac;
        for (int i = 0; i < ll->sll_halen; ++i) {
          // Room for a colon, two hex digits and the closing zero. Bytes 02 00 5e come out as
          // "02:00:5e"; a hardware address of length 0 gives an empty string.
          char h[4];
          std::snprintf(h, sizeof h, i ? ":%02x" : "%02x", ll->sll_addr[i]);
          mac += h;
        }
        g.link.push_back({"AF_LINK", mac, std::nullopt});
      }
    }
    ::freeifaddrs(list);
    std::vector<NetInterface> out;
    for (const auto& name : order) {
      Groups& g = by_name[name];
      NetInterface ni{name, {}};
      for (auto* part : {&g.v4, &g.v6, &g.link})
        for (auto& a : *part) ni.addresses.push_back(std::move(a));
      out.push_back(std::move(ni));
    }
    return out;
  }

  std::map<std::string, InterfaceStatus> net_if_stats() override {
    struct if_nameindex* idx = ::if_nameindex();
    if (!idx) throw_errno(errno, "if_nameindex");
    // The socket just serves as a handle for the ioctl calls and carries no traffic. If it cannot
    // be made, the flags and MTU keep their defaults.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::map<std::string, InterfaceStatus> out;
    for (auto* i = idx; i->if_index != 0 && i->if_name; ++i) {
      InterfaceStatus s;
      struct ifreq req {};
      // req was zeroed and one byte fewer than the field is copied, so the name stays terminated.
      std::strncpy(req.ifr_name, i->if_name, IFNAMSIZ - 1);
      // IFF_RUNNING asks for a working link: an interface switched on with no cable counts as
      // down. The flags must be used before the next ioctl, because ifr_mtu shares their storage
      // in a union.
      if (sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &req) == 0)
        s.is_up = (req.ifr_flags & IFF_RUNNING) != 0;
      if (sock >= 0 && ::ioctl(sock, SIOCGIFMTU, &req) == 0) s.mtu = req.ifr_mtu;
      if (auto v = try_read(std::string("/sys/class/net/") + i->if_name + "/speed")) {
        int mbps = 0;
        // A link that is down may report -1 or refuse the read; the speed then keeps its default.
        if (leading_number(text::trim_ascii(*v), mbps) && mbps > 0) s.speed_mbps = mbps;
      }
      out[i->if_name] = s;
    }
    if (sock >= 0) ::close(sock);
    ::if_freenameindex(idx);
    return out;
  }

  std::vector<SocketEntry> net_connections() override {
    struct Source {
      const char* path;
      int family, type;
    };
    const Source sources[] = {{"/proc/net/tcp", AF_INET, SOCK_STREAM},
                              {"/proc/net/tcp6", AF_INET6, SOCK_STREAM},
                              {"/proc/net/udp", AF_INET, SOCK_DGRAM},
                              {"/proc/net/udp6", AF_INET6, SOCK_DGRAM}};
    std::vector<proc::SocketRow> rows;
    for (const auto& src : sources) {
      std::string text;
      int err = read_file_at(AT_FDCWD, src.path, text);
      if (err == ENOENT) continue;  // no IPv6 on this kernel
      if (err) throw_errno(err, src.path);
      for (auto& row : proc::parse_socket_table(text, src.family, src.type))
        rows.push_back(std::move(row));
    }
    // Owners are gathered after the tables. A socket closed in between, or held by a process whose
    // descriptors may not be read, is listed with the default pid.
    const auto owners = socket_owners();
    std::vector<SocketEntry> out;
    out.reserve(rows.size());
    for (auto& [e, inode] : rows) {
      if (auto it = owners.find(inode); it != owners.end()) e.pid = it->second;
      out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<UserSession> users() override {
    static std::mutex utmp_mutex;  // the utmp functions share one cursor
    std::lock_guard lock(utmp_mutex);
    std::vector<UserSession> out;
    ::setutxent();
    while (struct utmpx* u = ::getutxent()) {
      // The database also holds boot, login and ended-session records, which are not sessions.
      if (u->ut_type != USER_PROCESS) continue;
      UserSession s;
      // A name that fills its field has no closing zero, so the length is bounded by the field
      // size.
      s.name.assign(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
      s.terminal.assign(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
      s.host.assign(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host));
      s.started = double(u->ut_tv.tv_sec) + double(u->ut_tv.tv_usec) / 1e6;
      out.push_back(std::move(s));
    }
    ::endutxent();
    return out;
  }

  std::vector<ProcessInfo> processes() override {
    std::vector<std::string> skipped;
    return processes_with_skips(skipped);
  }

  std::vector<ProcessInfo> processes_with_skips(std::vector<std::string>& skipped) override {
    int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procfd < 0) throw_errno(errno, "/proc");
    // From here the directory stream owns procfd and closes it on return. If fdopendir fails it
    // has not taken the descriptor, hence the close by hand below. The number stays valid for
    // opening files relative to /proc.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(procfd), ::closedir);
    if (!dir) {
      int err = errno;
      ::close(procfd);
      throw_errno(err, "/proc");
    }
    std::lock_guard lock(proc_mutex_);  // one listing at a time keeps the samples whole
    // Taken after the lock, so a listing that waited gets a later time than the one before it. All
    // samples of this listing share it.
    const double now = seconds_now_monotonic();
    std::vector<std::int64_t> pids;
    pids.reserve(cpu_samples_.size() + 64);
    while (auto* e = ::readdir(dir.get())) {
      const char* n = e->d_name;
      if (n[0] < '1' || n[0] > '9') continue;
      std::int64_t pid = 0;
      const std::size_t len = std::strlen(n);
      auto r = std::from_chars(n, n + len, pid);
      if (r.ec == std::errc() && r.ptr == n + len) pids.push_back(pid);
    }
    // Nearly all of a listing's time is the kernel writing out /proc files, one process after
    // the other: on a machine with more than one processor and many processes, the second
    // half is read by a thread of its own at the same time.
    static const unsigned processors = std::thread::hardware_concurrency();
    std::size_t split = pids.size();
    // With 255 pids there is one pass; with 300 this thread reads 0 to 149 and the helper 150 to
    // 299.
    if (processors > 1 && pids.size() >= PARALLEL_LISTING_FROM) split = pids.size() / 2;
    ListingPart parts[2];
    std::thread helper;
    if (split < pids.size()) {
      try {
        helper = std::thread([&] {
          // A /proc descriptor of its own: the threads share no open file (less contention).
          int own = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          read_processes(own >= 0 ? own : procfd, pids, split, pids.size(), now, parts[1]);
          if (own >= 0) ::close(own);
        });
      } catch (const std::system_error&) {
        split = pids.size();  // no thread to be had: one pass
      }
    }
    read_processes(procfd, pids, 0, split, now, parts[0]);
    // The helper refers to locals of this function and reads cpu_samples_, so it must be finished
    // before the parts are used. read_processes is noexcept, so the join is reached; destroying a
    // thread still joinable would end the program.
    if (helper.joinable()) helper.join();
    std::unordered_map<std::int64_t, CpuSample> samples;
    samples.reserve(pids.size());
    std::vector<ProcessInfo> out;
    out.reserve(pids.size());
    for (auto& part : parts) {
      // A failure in either half fails the listing. cpu_samples_ is still unchanged then, so the
      // next listing compares with the older samples.
      if (part.error) std::rethrow_exception(part.error);
      for (auto& why : part.skipped) skipped.push_back(std::move(why));
      for (auto& f : part.found) {
        if (f.uid) f.info.username = user_names_.name(*f.uid);
        samples.emplace(f.info.pid, f.sample);
        out.push_back(std::move(f.info));
      }
    }
    cpu_samples_ = std::move(samples);  // processes that went are dropped
    return out;
  }

  // What one thread of a listing found.
  struct FoundProcess {
    ProcessInfo info;
    CpuSample sample;
    std::optional<long long> uid;  // named by the caller: the name cache is not shared
  };
  struct ListingPart {
    std::vector<FoundProcess> found;
    std::vector<std::string> skipped;
    // An exception must not leave the helper's thread function, so it is stored here and thrown
    // again by the calling thread.
    std::exception_ptr error;
  };
  static constexpr std::size_t PARALLEL_LISTING_FROM = 256;

  // Reads the processes pids[from, to) into `part`; reads cpu_samples_ only (the caller holds
  // proc_mutex_ and writes nothing until both halves are done).
  void read_processes(int procfd, const std::vector<std::int64_t>& pids, std::size_t from,
                      std::size_t to, double now, ListingPart& part) noexcept {
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    static const long page = ::sysconf(_SC_PAGESIZE);
    // Vanished, zombie (its files read as empty or gone) and refused entries are left out
    // silently; anything else is reported.
    auto silent = [](int err) {
      return err == ENOENT || err == ESRCH || err == EACCES || err == EPERM;
    };
    try {
      part.found.reserve(to - from);
      std::string stat_text, status_text;
      char path[64];
      for (std::size_t i = from; i < to; ++i) {
        const std::int64_t pid = pids[i];
        // A pid takes at most 19 digits, so the first 32 bytes are enough and the rest is free for
        // the suffix.
        auto [end, ec] = std::to_chars(path, path + 32, pid);
        const std::string_view n(path, static_cast<std::size_t>(end - path));
        // Six bytes include the closing zero: "4321" becomes "4321/stat". n still covers just the
        // digits.
        std::memcpy(end, "/stat", 6);
        int err = read_proc_file(procfd, path, stat_text);
        if (err) {
          if (!silent(err))
            part.skipped.push_back("pid " + std::string(n) + ": stat: " + std::strerror(err));
          continue;
        }
        auto parsed = proc::parse_stat(stat_text);
        if (!parsed) {
          // Empty text is a process that has just gone; only text that cannot be parsed is
          // reported.
          if (!stat_text.empty())
            part.skipped.push_back("pid " + std::string(n) + ": malformed stat line");
          continue;
        }
        StatLine& st = *parsed;
        FoundProcess f;
        ProcessInfo& info = f.info;
        info.pid = pid;
        info.name =
            st.name.size() < 15 ? std::move(st.name) : full_name(procfd, std::string(n), st.name);
        info.status = status_word(st.state);
        // stat's rss field is the resident figure of statm; one file fewer per process.
        info.rss = static_cast<std::uint64_t>(std::max(0LL, st.rss_pages)) * page;
        long long uid = 0;
        err = proc::real_uid_of(procfd, pid, uid, status_text);
        // Gone since its stat was read: the half-filled entry is dropped. Other errors keep the
        // process but leave its user name unset.
        if (err == ENOENT || err == ESRCH) continue;
        if (!err) f.uid = uid;
        f.sample = CpuSample{st.start_time, st.cpu_ticks, now};
        info.cpu_percent = 0.0;
        // A process seen for the first time, or a reused pid with another start time, has nothing
        // to compare with and stays at 0.
        if (auto it = cpu_samples_.find(pid);
            it != cpu_samples_.end() && it->second.start == st.start_time) {
          const double dt = now - it->second.when;
          const double dcpu =
              double(f.sample.ticks >= it->second.ticks ? f.sample.ticks - it->second.ticks : 0) /
              double(ticks_per_second);
          // Share of one processor since the last listing. At 100 ticks a second, going from 1000
          // to 1150 ticks in 3 s is 1.5 s of work, so 50.0. Several busy threads can exceed 100. A
          // total that went backwards counts as no work.
          if (dt > 0) info.cpu_percent = round_to(dcpu / dt * 100.0, 1);
        }
        part.found.push_back(std::move(f));
      }
    } catch (...) {
      part.error = std::current_exception();
    }
  }

  std::unique_ptr<ProcessHandle> open_process(std::int64_t pid) override {
    // Checked before the cast to pid_t, which would turn a larger number into some other pid.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
      throw NoSuchProcess(pid, "process PID out of range (pid=" + std::to_string(pid) + ")");
    // The pidfd is opened before the start time is read. If the pid changes hands in between, the
    // start time is the newcomer's, but the pidfd still means the old process, and read_stat's
    // signal 0 finds it gone.
    int fd = pidfd_open(static_cast<pid_t>(pid));
    if (fd < 0) {
      int err = errno;
      if (err == ESRCH || err == EINVAL) throw NoSuchProcess(pid);
      throw_errno(err, "pidfd_open " + std::to_string(pid));
    }
    // The start time pins the handle to this process (see read_stat).
    std::string text;
    int err = read_file_at(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str(), text);
    auto st = err ? std::nullopt : proc::parse_stat(text);
    if (!st) {
      ::close(fd);
      if (err == EACCES || err == EPERM)
        throw AccessDenied("access denied (pid=" + std::to_string(pid) + ")");
      throw NoSuchProcess(pid);
    }
    return std::make_unique<LinuxProcessHandle>(pid, fd, st->start_time);
  }

  std::vector<ServiceInfo> windows_services() override {
    throw std::runtime_error("Windows services are not available on Linux");
  }

  OsInfo os_info() override {
    struct utsname u {};
    if (::uname(&u) != 0) throw_errno(errno, "uname");
    return {u.sysname, u.nodename, u.release, u.version, u.machine, ""};
  }

  // Falls back in steps: the model name, then the machine type from uname where cpuinfo has no
  // such line, then an empty string. It does not throw for a missing source.
  std::string processor_name() override {
    if (auto info = try_read("/proc/cpuinfo")) {
      if (auto name = proc::cpuinfo_model_name(*info)) return std::move(*name);
    }
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return u.machine;
  }

  std::string current_user() override {
    // The effective user, whose rights apply, which differs from the real one in a set-uid
    // program.
    auto name = posix::user_name_of(static_cast<unsigned>(::geteuid()));
    if (!name) throw std::runtime_error("no password entry for this user");
    return std::move(*name);
  }

  std::string resolve_ipv4(const std::string& host_name) override {
    struct addrinfo hints {};
    // Restricts the answers to IPv4, which the cast to sockaddr_in below relies on. Of several
    // addresses the first is returned.
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host_name.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res)
      throw std::runtime_error(std::string("cannot resolve ") + host_name + ": " +
                               ::gai_strerror(rc));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text,
                sizeof text);
    ::freeaddrinfo(res);
    return text;
  }

 private:
  static std::string numeric_host(const sockaddr* sa, int fam, bool mask = false) {
    char host[NI_MAXHOST] = {};
    const socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (mask && fam == AF_INET6) {
      // Masks carry no scope; print the bare address.
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, host,
                  sizeof host);
      return host;
    }
    // Numeric output means no name server is asked. A link-local IPv6 address keeps its scope, as
    // in "fe80::1%eth0".
    if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return host;
  }

  // Socket inode -> owning pid, from the fd folders this process may read.
  static std::unordered_map<unsigned long long, std::int64_t> socket_owners() {
    std::unordered_map<unsigned long long, std::int64_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    char link[128];
    while (auto* e = ::readdir(proc)) {
      std::int64_t pid = 0;
      const char* n = e->d_name;
      auto r = std::from_chars(n, n + std::strlen(n), pid);
      // The whole name must be a number, which leaves out entries such as "self".
      if (r.ec != std::errc() || *r.ptr != '\0') continue;
      const std::string fd_dir = std::string("/proc/") + n + "/fd";
      DIR* fds = ::opendir(fd_dir.c_str());
      if (!fds) continue;
      while (auto* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        // readlink adds no closing zero, so the returned length bounds the view. A link reading
        // "socket:[12345]" yields inode 12345.
        ssize_t len = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link - 1);
        if (len <= 0) continue;
        if (auto inode =
                proc::parse_socket_inode(std::string_view(link, static_cast<std::size_t>(len))))
          out.emplace(*inode, pid);
      }
      ::closedir(fds);
    }
    ::closedir(proc);
    return out;
  }

  // Guards prev_cpu_, last_boot_ and last_stat_at_.
  std::mutex cpu_mutex_;
  proc::CpuTimes prev_cpu_{};
  // The boot time in the /proc/stat text of the last cpu_percent, and when that was read.
  std::optional<double> last_boot_;
  // Unset until the first cpu_percent; the constructor's read does not count, so boot_time then
  // reads the file itself.
  std::optional<std::chrono::steady_clock::time_point> last_stat_at_;
  std::mutex proc_mutex_;
  // Replaced as a whole at the end of a listing, under proc_mutex_.
  std::unordered_map<std::int64_t, CpuSample> cpu_samples_;
  UserNames user_names_;  // under proc_mutex_
};

}  // namespace

// A new facility has its own CPU baseline and samples, so two of them do not disturb each other's
// percentages.
std::shared_ptr<SystemFacility> make_system_facility() { return std::make_shared<LinuxFacility>(); }

}  // namespace velarix
