// The Windows system facility against what each test arranges itself: its own process, a
// child it starts, sockets it opens on the loopback.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"

using namespace velarix;
using namespace std::chrono_literals;

namespace {

// Compares what the system facility reports with facts the tests obtain directly from Windows.
// Most tests build a fresh facility; some then look for the test process, a cmd.exe child or
// loopback sockets in its listings. The helper structs acquire those resources in their
// constructors and release them in their destructors, so a failed assertion still ends the child
// and closes the sockets they hold. Figures the tests cannot know in advance, such as memory,
// drives and services, are checked for range and for agreement with each other.
std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Returns the file name after the last separator. Without a separator find_last_of gives npos, and
// npos + 1 wraps to 0, so the whole path is returned.
std::string own_exe_name() {
  wchar_t path[MAX_PATH] = {};
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return utf8(p.substr(p.find_last_of(L"\\/") + 1));
}

// The result points into the given list, so the list must be kept in a variable while the pointer
// is used. Null means that the pid is not listed.
const ProcessInfo* find_pid(const std::vector<ProcessInfo>& list, std::int64_t pid) {
  for (const auto& p : list)
    if (p.pid == pid) return &p;
  return nullptr;
}

std::string text_lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A cmd.exe of the test's own that reads commands from a pipe the test holds open, so it
// waits until it is ended. It has no console at all (DETACHED_PROCESS): a console child under
// Wine gets a headless conhost.exe that inherits the test's standard error and may outlive
// the child, and ctest then waits for the end of that stream until its time-out.
struct WaitingChild {
  // Any failure leaves pi zeroed, which started() reports; a constructor cannot use the ASSERT
  // macros.
  WaitingChild() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr;
    // Both ends are created inheritable, then the write end is taken out of inheritance. If the
    // child held a copy of it, its input would not end when the test closes its own.
    if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return;
    ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    wchar_t sys[MAX_PATH] = {};
    ::GetSystemDirectoryW(sys, MAX_PATH);
    std::wstring exe = std::wstring(sys) + L"\\cmd.exe";
    // With /k the shell stays and reads further commands from its standard input, here the pipe to
    // which nothing is written.
    std::wstring cmd = L"cmd.exe /q /k";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without this flag CreateProcessW ignores the three standard handles set below.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = read_end;
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    si.hStdOutput = nul;
    si.hStdError = nul;
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // literal. The child has its own copies of the inherited handles, so the parent closes its
    // read end and NUL afterwards.
    if (::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
      ::CloseHandle(pi.hThread);
    ::CloseHandle(read_end);
    ::CloseHandle(nul);
  }
  // Waits up to ten seconds after the termination, which takes effect asynchronously, so the child
  // is normally gone before the next test lists processes.
  ~WaitingChild() {
    if (pi.hProcess) {
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, 10000);
      ::CloseHandle(pi.hProcess);
    }
    if (write_end) ::CloseHandle(write_end);
  }
  bool started() const { return pi.hProcess != nullptr; }
  // Keeping the process handle open also keeps the pid from being given to another process during
  // the test.
  PROCESS_INFORMATION pi{};
  HANDLE write_end = nullptr;
};

struct Winsock {
  Winsock() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Winsock() { ::WSACleanup(); }
};

// A socket bound to 127.0.0.1 on a free port.
struct LoopbackSocket {
  explicit LoopbackSocket(int type) {
    s = ::socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then tells which, and ntohs
    // turns it into host byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { ::closesocket(s); }
  SOCKET s = INVALID_SOCKET;
  int port = 0;
};

}  // namespace

TEST(WindowsFacility, MemoryProcessorAndBootFiguresAreSane) {
  auto f = make_system_facility();
  MemoryInfo m = f->virtual_memory();
  EXPECT_GT(m.total, m.available);
  EXPECT_GT(m.available, 0u);
  EXPECT_EQ(m.used, m.total - m.available);
  // One decimal: 6 of 16 units in use give 37.5. Exact comparison works because the same
  // expression is rounded the same way.
  EXPECT_EQ(m.percent, round_to(double(m.used) / double(m.total) * 100.0, 1));

  // Twice in a row: neither waits, both in range.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    const double p = f->cpu_percent();
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 100.0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  const int logical = f->cpu_count_logical().value_or(0);
  EXPECT_GE(logical, 1);
  // The physical count and the clock rate may be unavailable; they are checked only when the
  // facility gives them.
  if (auto physical = f->cpu_count_physical()) {
    EXPECT_GE(*physical, 1);
    EXPECT_LE(*physical, logical);
  }
  if (auto mhz = f->cpu_freq_mhz()) {
    EXPECT_GT(*mhz, 0.0);
  }

  const double boot = f->boot_time();
  // 1e9 seconds after 1970 falls in 2001, so a value that counted the time since boot would fail
  // here.
  EXPECT_GT(boot, 1e9);
  EXPECT_LT(boot, now_seconds());
  EXPECT_EQ(boot, std::trunc(boot));
  EXPECT_EQ(f->boot_time(), boot);  // stable from one call to the next
}

TEST(WindowsFacility, DrivesAndTheirUsage) {
  auto f = make_system_facility();
  const auto parts = f->disk_partitions(false);
  auto c = std::find_if(parts.begin(), parts.end(), [](const Partition& p) { return p.mountpoint == "C:\\"; });
  ASSERT_NE(c, parts.end());
  EXPECT_EQ(c->device, "C:\\");
  EXPECT_FALSE(c->fstype.empty());
  EXPECT_EQ(c->opts, "rw,fixed");
  for (const auto& p : parts) {
    EXPECT_EQ(p.device, p.mountpoint);
    EXPECT_NE(p.opts.find_first_of("fcr"), std::string::npos) << p.opts;  // a type word
  }
  EXPECT_GE(f->disk_partitions(true).size(), parts.size());

  DiskUsage u = f->disk_usage("C:\\");
  EXPECT_GT(u.total, 0u);
  EXPECT_GT(u.free, 0u);
  EXPECT_LE(u.used, u.total);
  EXPECT_LE(u.free, u.total);
  EXPECT_GE(u.percent, 0.0);
  EXPECT_LE(u.percent, 100.0);
  // The base is used plus free, not the total: 30 used and 60 free out of 100 give 33.3.
  EXPECT_EQ(u.percent, round_to(double(u.used) / double(u.used + u.free) * 100.0, 1));
  // A folder gives the usage of its drive.
  EXPECT_EQ(f->disk_usage("C:\\windows").total, u.total);
  EXPECT_THROW(f->disk_usage("C:\\no such folder\\of this test"), std::system_error);
  // The four characters are C, a colon, a backslash and a null. Cut at the null, the text would
  // name the drive and succeed, so it has to be refused whole.
  EXPECT_THROW(f->disk_usage(std::string("C:\\\0x", 4)), std::system_error);
}

TEST(WindowsFacility, OwnProcessIsListedWithNameUserMemoryAndProcessorUse) {
  auto f = make_system_facility();
  const std::int64_t me = ::GetCurrentProcessId();
  const auto first = f->processes();
  const ProcessInfo* p = find_pid(first, me);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name.value_or(""), own_exe_name());
  EXPECT_EQ(p->status.value_or(""), "running");
  EXPECT_GT(p->rss.value_or(0), 0u);
  EXPECT_EQ(p->cpu_percent, 0.0);  // not seen before
  const std::string user = f->current_user();
  ASSERT_FALSE(user.empty());
  const std::string account = p->username.value_or("");
  // Guarantees that the subtraction below cannot wrap. For the account PC\ann and the user ann,
  // the last four characters must be \ann.
  ASSERT_GT(account.size(), user.size());
  EXPECT_EQ(account.substr(account.size() - user.size() - 1), "\\" + user);

  // Processor use since the previous listing: busy for a while, then list again.
  const auto until = std::chrono::steady_clock::now() + 400ms;
  // volatile keeps the compiler from removing the loop, whose only purpose is to use processor
  // time.
  volatile unsigned long spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  // Must come from the same facility object, which measures against its previous listing; in the
  // first one the figure was 0.
  const auto second = f->processes();
  p = find_pid(second, me);
  ASSERT_NE(p, nullptr);
  EXPECT_GT(p->cpu_percent.value_or(0), 0.0);

  std::set<std::int64_t> pids;
  for (const auto& q : second) {
    EXPECT_TRUE(pids.insert(q.pid).second) << "pid listed twice: " << q.pid;
    EXPECT_TRUE(q.name.has_value()) << q.pid;
  }
}

TEST(WindowsFacility, ChildIsOpenedEndedAndAwaited) {
  auto f = make_system_facility();
  WaitingChild child;
  ASSERT_TRUE(child.started());
  const std::int64_t pid = child.pi.dwProcessId;

  auto h = f->open_process(pid);
  EXPECT_EQ(h->pid(), pid);
  EXPECT_EQ(text_lower(h->name()), "cmd.exe");
  EXPECT_EQ(h->status(), "running");
  // False means that the time ran out with the child still alive.
  EXPECT_FALSE(h->wait_for(200ms));
  const ProcessInfo* listed = nullptr;
  const auto list = f->processes();
  listed = find_pid(list, pid);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(text_lower(listed->name.value_or("")), "cmd.exe");

  h->terminate();
  // The end is awaited before the next checks, since they expect a process that has already gone.
  EXPECT_TRUE(h->wait_for(10s));
  EXPECT_THROW(h->status(), NoSuchProcess);
  EXPECT_THROW(h->name(), NoSuchProcess);
  EXPECT_THROW(h->kill(), NoSuchProcess);
  // The test still holds the child's handle, so the pid names the ended process, never
  // another one: it is reported as gone.
  EXPECT_THROW(f->open_process(pid), NoSuchProcess);
  // The temporary list dies with this statement; that is fine because the pointer is only compared
  // with null.
  EXPECT_EQ(find_pid(f->processes(), pid), nullptr);
}

TEST(WindowsFacility, ProcessesThatAreNotThere) {
  auto f = make_system_facility();
  std::set<std::int64_t> listed;
  for (const auto& p : f->processes()) listed.insert(p.pid);
  // Windows process ids are multiples of 4, so the search starts at a high one and steps down by 4
  // until it finds one not listed.
  std::int64_t absent = 0x7ffffffc;
  while (listed.count(absent)) absent -= 4;
  // The last two do not fit a 32-bit id. Cut to 32 bits, 1 << 40 would become 0, the idle process,
  // which does open below.
  for (std::int64_t pid : {absent, std::int64_t(-1), std::int64_t(1) << 40})
    EXPECT_THROW(f->open_process(pid), NoSuchProcess) << pid;

  // The idle process is there, and cannot be ended.
  auto idle = f->open_process(0);
  EXPECT_EQ(idle->name(), "System Idle Process");
  EXPECT_EQ(idle->status(), "running");
  EXPECT_THROW(idle->terminate(), AccessDenied);
}

TEST(WindowsFacility, OwnSocketsAppearWithTheirOwner) {
  // Declared first so that it is destroyed last, after the sockets have been closed.
  Winsock ws;
  auto f = make_system_facility();
  const std::int64_t me = ::GetCurrentProcessId();
  LoopbackSocket listener(SOCK_STREAM);
  ASSERT_EQ(::listen(listener.s, 4), 0);
  LoopbackSocket udp(SOCK_DGRAM);
  // One connection to the listener, accepted: two ESTABLISHED ends.
  SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<u_short>(listener.port));
  // Succeeds before accept is called, because the system completes the connection into the
  // listener's queue; one thread can therefore play both sides.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  SOCKET served = ::accept(listener.s, nullptr, nullptr);
  ASSERT_NE(served, INVALID_SOCKET);

  const auto sockets = f->net_connections();
  // Wine 8 names no owners (every row says pid 0, reported as none); where the system names
  // them, the test's own sockets carry its pid.
  const bool owners_named =
      std::any_of(sockets.begin(), sockets.end(), [](const SocketEntry& s) { return s.pid.has_value(); });
  bool saw_listen = false, saw_udp = false, saw_client = false, saw_served = false;
  for (const auto& s : sockets) {
    if (!s.local) continue;
    // Picks the rows by port: the listener and the accepted end by their local port, the client by
    // its remote one.
    const bool ours = s.local->port == listener.port || s.local->port == udp.port ||
                      (s.remote && s.remote->port == listener.port);
    if (!ours) continue;
    if (owners_named) {
      EXPECT_EQ(s.pid, me) << s.status << " " << s.local->port;
    } else {
      EXPECT_FALSE(s.pid.has_value());
    }
    if (s.type == SOCK_STREAM && s.status == "LISTEN" && s.local->port == listener.port) {
      saw_listen = true;
      EXPECT_EQ(s.local->ip, "127.0.0.1");
      EXPECT_EQ(s.family, AF_INET);
      EXPECT_FALSE(s.remote.has_value());
    }
    if (s.type == SOCK_DGRAM && s.local->port == udp.port) {
      saw_udp = true;
      EXPECT_EQ(s.status, "NONE");
      EXPECT_EQ(s.local->ip, "127.0.0.1");
      EXPECT_FALSE(s.remote.has_value());
    }
    // The two ends of the connection mirror each other: the client has the listener's port as
    // remote, the accepted socket has it as local.
    if (s.status == "ESTABLISHED" && s.remote && s.remote->port == listener.port) saw_client = true;
    if (s.status == "ESTABLISHED" && s.local->port == listener.port && s.remote) saw_served = true;
  }
  EXPECT_TRUE(saw_listen);
  EXPECT_TRUE(saw_udp);
  EXPECT_TRUE(saw_client);
  EXPECT_TRUE(saw_served);
  ::closesocket(served);
  ::closesocket(client);
}

TEST(WindowsFacility, InterfacesUsersAndServices) {
  auto f = make_system_facility();
  const auto ifaces = f->net_if_addrs();
  const auto stats = f->net_if_stats();
  const std::regex mac("([0-9a-f]{2}:)*[0-9a-f]{2}");
  for (const auto& ni : ifaces) {
    EXPECT_FALSE(ni.name.empty());
    EXPECT_EQ(stats.count(ni.name), 1u) << ni.name;
    // The rank may stay or rise but never fall within an interface; 9 marks a family the facility
    // should not report.
    int rank = 0;  // IPv4, then IPv6, then link layer
    for (const auto& a : ni.addresses) {
      const int r = a.family == "AF_INET" ? 0 : a.family == "AF_INET6" ? 1 : a.family == "AF_LINK" ? 2 : 9;
      ASSERT_NE(r, 9) << a.family;
      EXPECT_GE(r, rank) << ni.name;
      rank = r;
      EXPECT_FALSE(a.address.empty()) << ni.name;
      if (r == 0) {
        EXPECT_TRUE(a.netmask.has_value());
      }
      if (r == 2) {
        EXPECT_TRUE(std::regex_match(a.address, mac)) << a.address;
      }
    }
  }
  for (const auto& [name, st] : stats) {
    EXPECT_GE(st.speed_mbps, 0) << name;
    EXPECT_GE(st.mtu, 0) << name;
  }

  for (const auto& u : f->users()) EXPECT_FALSE(u.name.empty());

  const auto services = f->windows_services();
  ASSERT_FALSE(services.empty());
  const std::set<std::string> states = {"stopped", "start_pending", "stop_pending", "running",
                                        "continue_pending", "pause_pending", "paused"};
  const std::set<std::string> starts = {"boot", "system", "automatic", "manual", "disabled"};
  bool any_running = false;
  for (const auto& s : services) {
    EXPECT_FALSE(s.name.empty());
    EXPECT_TRUE(states.count(s.status)) << s.name << ": " << s.status;
    EXPECT_TRUE(starts.count(s.start_type)) << s.name << ": " << s.start_type;
    if (s.status == "running") {
      any_running = true;
      // A running service must have a process id and a stopped one none; the other states are left
      // unchecked.
      EXPECT_GT(s.pid.value_or(0), 0) << s.name;
    }
    if (s.status == "stopped") {
      EXPECT_FALSE(s.pid.has_value()) << s.name;
    }
  }
  EXPECT_TRUE(any_running);
}

TEST(WindowsFacility, OsStringsNamesAndResolution) {
  auto f = make_system_facility();
  const OsInfo os = f->os_info();
  EXPECT_EQ(os.system, "Windows");
  EXPECT_FALSE(os.node.empty());
  // The whole string must be three numbers joined by dots, such as 10.0.22631.
  EXPECT_TRUE(std::regex_match(os.version, std::regex("\\d+\\.\\d+\\.\\d+"))) << os.version;
  EXPECT_FALSE(os.release.empty());
  EXPECT_EQ(os.machine, "AMD64");
  EXPECT_EQ(os.mac_version, "");
  EXPECT_FALSE(f->processor_name().empty());
  EXPECT_FALSE(f->current_user().empty());
  EXPECT_EQ(f->resolve_ipv4("127.0.0.1"), "127.0.0.1");
  // The Windows resolver answers an empty name with the computer's own addresses, so it has to be
  // rejected explicitly. A name with a null inside is refused too, instead of being looked up as
  // just "a".
  EXPECT_THROW(f->resolve_ipv4(""), std::runtime_error);
  EXPECT_THROW(f->resolve_ipv4(std::string("a\0b", 3)), std::runtime_error);
}
