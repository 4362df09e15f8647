/*
 * Tests the rounding helper against an independent calculation, and the Linux facility against the
 * running machine: its memory figures, mounts, processes and sockets. Where a known process is
 * needed, the test starts a child, gives it time to reach the intended program and looks it up by
 * pid. CPU figures compare one listing with the previous one, so those tests list repeatedly
 * through the same facility object. Ownership and signalling are checked on live children as well
 * as on ones that have ended.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/linux/proc_files.hpp"

namespace vx_unit_facility {

using namespace velarix;
using namespace std::chrono_literals;

using Child = vx_test::ChildProcess;

namespace {

// A folder of the test's own, removed at the end of the scope.
using vx_test::TempDir;

// Falls back to the numeric id where the user database has no entry, as can happen in a container.
std::string own_user() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : std::to_string(::getuid());
}

}  // namespace

TEST(Rounding, RoundsTheExactBinaryValueTiesToEven) {
  struct Case {
    double in;
    int n;
    double out;
  };
  // What counts is the stored binary value. 2.675 is held slightly below that figure and gives
  // 2.67, with no tie at all; 0.125 is held exactly, so it is a true tie and goes to the even
  // digit, 0.12.
  for (const Case& c : std::vector<Case>{{2.675, 2, 2.67},
                                         {0.125, 2, 0.12},
                                         {1.005, 2, 1.0},
                                         {0.25, 1, 0.2},
                                         {0.35, 1, 0.3},
                                         {12.3456, 1, 12.3},
                                         {-1.25, 1, -1.2},
                                         {1205.5742, 1, 1205.6}})
    EXPECT_EQ(round_to(c.in, c.n), c.out) << c.in;

  // The same figure as the digits of to_chars's exact rounding read back, over figures of
  // every size, exact halves and their neighbours, and tiny, huge and negative values.
  auto through_text = [](double v, int n) {
    // Fixed notation writes out every digit: 1e300 takes 301 of them before the decimal point,
    // which a small buffer could not hold.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, n);
    double out = v;
    std::from_chars(buf, res.ptr, out);
    return out;
  };
  // The fixed seed repeats the same figures on every run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  // Edge values: both zeros, the smallest positive double, and 4503599627370495.5, which is 2^52 -
  // 0.5 and the largest double that still has a fractional part.
  std::vector<double> values = {0.0,
                                -0.0,
                                5e-324,
                                1e-300,
                                0.0049999999999999,
                                0.005,
                                1e300,
                                4503599627370495.5,
                                9007199254740991.0,
                                1e17 + 8};
  for (int i = 0; i < 20000; ++i) {
    // The exponent runs from -3 to 8, so the random figures lie between 0 and 10^8.
    const double scale = std::pow(10.0, static_cast<int>(random() % 12) - 3);
    const double v = double(random() % 1000000000) / 1000000000 * scale;
    const double half = (double(random() % 100000) + 0.5) / 100;  // k + 1/2 hundredths
    // A half and its two nearest doubles must round by their own values. For 0.125 at two places,
    // the neighbour below gives 0.12 and the one above 0.13.
    for (double x : {v, -v, half, std::nextafter(half, 0.0), std::nextafter(half, 1e9)})
      values.push_back(x);
  }
  for (double v : values)
    for (int n = 0; n <= 4; ++n) {
      const double got = round_to(v, n), want = through_text(v, n);
      // Compares the bytes because == treats 0.0 and -0.0 as equal, and the sign of a zero has to
      // match too: -0.001 at two places reads back as -0.0.
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << v << " " << n;
    }
}

TEST(LinuxFacility, MemoryCpuAndBootFiguresAreConsistent) {
  auto f = make_system_facility();
  MemoryInfo m = f->virtual_memory();
  EXPECT_GT(m.total, 0u);
  EXPECT_LE(m.available, m.total);
  // Used memory is by definition what is not available, so the percentage can be recomputed here
  // from the same snapshot with no tolerance.
  EXPECT_EQ(m.used, m.total - m.available);
  EXPECT_EQ(m.percent, round_to(double(m.used) / double(m.total) * 100.0, 1));
  // Readings taken back to back leave almost no time between them, and the first has no earlier
  // one from this test; each must still be within 0 to 100.
  for (int i = 0; i < 3; ++i) {
    double p = f->cpu_percent();
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 100.0);
  }
  EXPECT_GE(f->cpu_count_logical().value_or(0), 1);
  const double boot = f->boot_time();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // In seconds since 1970, 1e9 falls in September 2001, so a boot time given as an uptime or left
  // at zero fails.
  EXPECT_GT(boot, 1e9);
  EXPECT_LT(boot, now);
  EXPECT_FALSE(f->processor_name().empty());
  OsInfo os = f->os_info();
  EXPECT_EQ(os.system, "Linux");
  EXPECT_FALSE(os.release.empty());
  DiskUsage u = f->disk_usage("/");
  EXPECT_GT(u.total, 0u);
  EXPECT_THROW(f->disk_usage("/no/such/mount/point"), std::system_error);
  for (const auto& p : f->disk_partitions(false)) {
    EXPECT_FALSE(p.device.empty());
    EXPECT_NE(p.fstype, "proc");
    EXPECT_NE(p.fstype, "tmpfs");
  }
  bool saw_proc = false;
  // With true the listing includes virtual file systems, which the loop above requires to be
  // absent with false.
  for (const auto& p : f->disk_partitions(true)) saw_proc |= p.fstype == "proc";
  EXPECT_TRUE(saw_proc);
}

TEST(LinuxFacility, ProcessListingShowsNamesOwnersAndCpuFromThePreviousListing) {
  auto f = make_system_facility();
  // A busy child whose program name is longer than the kernel's 15 characters.
  TempDir dir;
  // The kernel's own short name would be cut to "vx-facility-lon", so finding the full 26
  // characters shows that the listing looks further than that.
  const std::string prog = (dir.path / "vx-facility-long-name-busy").string();
  std::filesystem::copy_file("/bin/sh", prog);
  // exec replaces the shell, so the child's pid is that of the busy program and not of a shell
  // waiting for it.
  Child busy("exec " + prog + " -c 'while :; do :; done'");
  Child sleeper("exec sleep 30");
  std::this_thread::sleep_for(100ms);
  auto first = f->processes();
  std::this_thread::sleep_for(400ms);
  auto second = f->processes();
  auto find = [](const std::vector<ProcessInfo>& v, std::int64_t pid) -> const ProcessInfo* {
    for (const auto& p : v)
      if (p.pid == pid) return &p;
    return nullptr;
  };
  const ProcessInfo* self = find(second, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->username.value_or(""), own_user());
  EXPECT_GT(self->rss.value_or(0), 0u);
  // The process is reading its own entry at that moment, so it cannot be asleep.
  EXPECT_EQ(self->status.value_or(""), "running");

  const ProcessInfo* b1 = find(first, busy.pid);
  const ProcessInfo* b2 = find(second, busy.pid);
  ASSERT_NE(b1, nullptr);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->name.value_or(""), "vx-facility-long-name-busy");
  EXPECT_GT(b2->cpu_percent.value_or(0), 2.0);  // loose: the machine may be busy

  const ProcessInfo* s = find(second, sleeper.pid);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name.value_or(""), "sleep");
  EXPECT_EQ(s->status.value_or(""), "sleeping");
  // The fallback of -1 keeps a missing figure apart from a measured zero.
  EXPECT_EQ(s->cpu_percent.value_or(-1), 0.0);
}

// Many `sleep` children started at once (ChildProcess waits for each), killed and reaped at
// the end of the scope.
struct Sleepers {
  explicit Sleepers(int n) {
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    for (int i = 0; i < n; ++i) {
      pid_t pid = -1;
      // A failed start is simply not recorded; the test compares the count with 300 before it
      // relies on the children.
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        pids.push_back(pid);
    }
  }
  // All are signalled before the first wait, so they end side by side. Waiting then reaps them, as
  // they would otherwise stay in the process table as zombies.
  ~Sleepers() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
  std::vector<pid_t> pids;
};

TEST(LinuxFacility, AListingOfManyProcessesHasEachOnceWithItsOwnerAndCpu) {
  // Enough processes for the listing to be read in two halves at once.
  Sleepers sleepers(300);
  ASSERT_EQ(sleepers.pids.size(), 300u);
  std::this_thread::sleep_for(300ms);  // each has run exec
  auto f = make_system_facility();
  // The result is dropped on purpose: this listing is the baseline for the CPU figures of the next
  // one.
  f->processes();
  for (const auto& listing : {f->processes(), f->processes()}) {
    // Counting by pid reveals a process reported by both halves, and the lookups further down
    // reveal one that fell between them.
    std::map<std::int64_t, int> seen;
    for (const auto& p : listing) ++seen[p.pid];
    for (const auto& [pid, count] : seen) ASSERT_EQ(count, 1) << pid;
    std::map<std::int64_t, const ProcessInfo*> by_pid;
    for (const auto& p : listing) by_pid[p.pid] = &p;
    for (pid_t pid : sleepers.pids) {
      ASSERT_TRUE(by_pid.count(pid)) << pid;
      const ProcessInfo& p = *by_pid[pid];
      EXPECT_EQ(p.name.value_or(""), "sleep");
      EXPECT_EQ(p.status.value_or(""), "sleeping");
      EXPECT_EQ(p.username.value_or(""), own_user());
      EXPECT_EQ(p.cpu_percent.value_or(-1), 0.0);  // compared with the listing before
      EXPECT_GT(p.rss.value_or(0), 0u);
    }
  }
}

TEST(LinuxFacility, TheRealOwnerIsTheSameThroughThePidfdAndThroughStatus) {
  int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(procfd, 0);
  std::string scratch;
  auto both = [&](std::int64_t pid) {
    // The two start values differ, so figures that were never filled in cannot pass for agreement.
    long long a = -1, b = -2;
    const int ea = proc::real_uid_of(procfd, pid, a, scratch);
    const int eb = proc::real_uid_of(procfd, pid, b, scratch, proc::OwnerSource::status_file);
    return std::make_tuple(ea, a, eb, b);
  };
  const long long me = ::getuid();
  EXPECT_EQ(both(::getpid()), std::make_tuple(0, me, 0, me));
  // Process 1 belongs to root, so this covers an owner who may be someone other than the user
  // running the tests.
  EXPECT_EQ(both(1), std::make_tuple(0, 0LL, 0, 0LL));
  // Only root may take on another user's id, so this part is left out for ordinary users.
  if (::geteuid() == 0) {
    // Real and effective ids differ: the owner is the real one, as in status's first Uid figure.
    Child other("exec setpriv --ruid 65534 sleep 30");
    // The ids change when setpriv runs, which a loaded machine may not have done yet: wait
    // (bounded) until the child is sleep.
    const std::string comm = "/proc/" + std::to_string(other.pid) + "/comm";
    // At most 500 rounds of 10 ms, about 5 seconds. The file is opened anew each time to read the
    // current name.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(comm);
      std::string name;
      std::getline(in, name);
      if (name == "sleep") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(both(other.pid), std::make_tuple(0, 65534LL, 0, 65534LL));
    auto f = make_system_facility();
    // The listing shows a name where the user database has one and the number otherwise, so the
    // expectation is built the same way.
    std::string nobody = "65534";
    if (struct passwd* pw = ::getpwuid(65534)) nobody = pw->pw_name;
    bool found = false;
    for (const auto& p : f->processes())
      if (p.pid == other.pid) {
        found = true;
        EXPECT_EQ(p.username.value_or(""), nobody);
      }
    EXPECT_TRUE(found);
  }
  // A process that is gone reads as gone both ways.
  pid_t gone = -1;
  {
    Child c("exit 0");
    gone = c.pid;
  }
  long long u = 0;
  for (auto source : {proc::OwnerSource::automatic, proc::OwnerSource::status_file}) {
    const int err = proc::real_uid_of(procfd, gone, u, scratch, source);
    // Either error is accepted, since a missing process is reported differently by a system call
    // on its pid and by opening its file under /proc.
    EXPECT_TRUE(err == ESRCH || err == ENOENT) << err;
  }
  ::close(procfd);
}

TEST(LinuxFacility, ProcessHandlesSignalAndWaitThroughThePidfd) {
  auto f = make_system_facility();
  // An ignored signal stays ignored across exec, so sleep inherits this from the shell's trap.
  Child stubborn("trap '' TERM; exec sleep 30");  // ignores SIGTERM
  std::this_thread::sleep_for(100ms);
  auto h = f->open_process(stubborn.pid);
  EXPECT_EQ(h->name(), "sleep");
  EXPECT_EQ(h->status(), "sleeping");
  h->terminate();
  // The wait has to run out and return false, which shows that terminate sent a signal the child
  // could ignore. SIGKILL cannot be ignored, so the next wait succeeds.
  EXPECT_FALSE(h->wait_for(300ms));
  h->kill();
  EXPECT_TRUE(h->wait_for(5s));
  EXPECT_EQ(h->status(), "zombie");  // ended, not yet reaped by us
  // Reaping has to come after the zombie check: it removes the entry, and from then on the same
  // handle must report that the process is gone.
  stubborn.reap();
  EXPECT_THROW(h->name(), NoSuchProcess);
  EXPECT_THROW(h->terminate(), NoSuchProcess);

  EXPECT_THROW(f->open_process(0), NoSuchProcess);
  // Linux pids stay below 4194304 (2^22), so this one cannot exist. The next value, 2^40, does not
  // fit a 32-bit pid, and cutting it down would turn it into 0.
  EXPECT_THROW(f->open_process(4194304 + 17), NoSuchProcess);
  EXPECT_THROW(f->open_process(std::int64_t(1) << 40), NoSuchProcess);
}

TEST(LinuxFacility, InterfacesAndTheSocketTable) {
  auto f = make_system_facility();
  bool lo_v4 = false;
  for (const auto& ni : f->net_if_addrs()) {
    if (ni.name != "lo") continue;
    ASSERT_FALSE(ni.addresses.empty());
    EXPECT_EQ(ni.addresses.front().family, "AF_INET");
    lo_v4 = ni.addresses.front().address == "127.0.0.1";
  }
  EXPECT_TRUE(lo_v4);
  auto stats = f->net_if_stats();
  // Checked first because the [] below would add an empty entry for a missing name.
  ASSERT_TRUE(stats.count("lo"));
  EXPECT_TRUE(stats["lo"].is_up);

  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one and the test cannot clash with a
  // running service; getsockname then tells which.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  bool found = false;
  for (const auto& e : f->net_connections()) {
    // Some sockets have no local address, so its presence is tested before the port is read.
    if (e.local && e.local->port == port && e.type == SOCK_STREAM) {
      found = true;
      EXPECT_EQ(e.local->ip, "127.0.0.1");
      EXPECT_EQ(e.status, "LISTEN");
      EXPECT_FALSE(e.remote.has_value());
      // The socket table itself names no process; the listing has to trace this socket back to the
      // one holding it open, which is the test.
      EXPECT_EQ(e.pid.value_or(-1), ::getpid());
    }
  }
  ::close(s);
  EXPECT_TRUE(found);
}

}  // namespace vx_unit_facility
