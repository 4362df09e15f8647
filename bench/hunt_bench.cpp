// Network and threat-hunting tool figures, one per line ("name value unit"):
//   check_open_ports_median_ms  the facility path with established connections, over 2,000
//                               loopback listeners and 5,000 established loopback pairs
//   ss_tanup_median_ms          `ss -tanup` over the same sockets, in the same run
//   check_open_ports_vs_ss      the ratio of the two
//   check_browser_extensions_median_ms  20 profiles of 50 extensions each (fake Windows host)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fakes.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/tools/check_browser_extensions/check_browser_extensions.hpp"
#include "velarix_agent/tools/check_open_ports/check_open_ports.hpp"
#include "velarix_agent/tools/tool_registry.hpp"

using namespace velarix;
using namespace velarix::tools;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs two separate measurements, chosen in main by an optional argument. The ports part fills
// this process with real loopback sockets, then times the tool and `ss` in turn over them, so both
// see the same load. The extensions part builds a Chrome profile tree on disk and runs the tool on
// it through the registry's dispatch, taking wall-clock and processor time. Both parts report
// medians, which a single slow run hardly moves.
extern char** environ;

// Takes a copy, so sorting leaves the caller's samples in their order. The list must not be empty;
// with 7 samples the result is index 3, the true middle, while an even count gives the upper of
// the two middle values.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

static double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

static int loopback_listener() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one for each listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0)
    return -1;
  return s;
}

// Processor time of this process (all threads) in milliseconds: a figure that a busy,
// shared machine inflates less than the wall-clock time.
static double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Measures from the spawn until the child has exited and been reaped, with its output sent to
// /dev/null. Returns -1 when `ss` cannot be started.
static double run_ss() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("ss"), const_cast<char*>("-tanup"), nullptr};
  const auto t0 = Steady::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ss", &fa, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return ms_since(t0);
}

static void ports_bench() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit as far as the hard limit allows, but not beyond 16384.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // The sockets alone need 2,000 + 2 x 5,000 = 12,000 descriptors; the rest is room for the
  // standard streams and whatever the tool opens. With a hard limit of 4096, for example, this
  // part is skipped.
  if (lim.rlim_cur < 13000) {
    std::printf("check_open_ports_median_ms skipped (RLIMIT_NOFILE %llu)\n",
                static_cast<unsigned long long>(lim.rlim_cur));
    return;
  }
  std::vector<int> fds;
  for (int i = 0; i < 2000; ++i) fds.push_back(loopback_listener());
  // All the connections go to the first listener, whose port is only known by asking with
  // getsockname.
  const int target = fds[0];
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(target, reinterpret_cast<sockaddr*>(&to), &len);
  for (int i = 0; i < 5000; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake from the listen queue, so connect returns before accept
    // is called and one thread can play both ends. Accepting at once keeps that queue from
    // filling.
    if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::perror("connect");
      break;
    }
    // Both ends stay open until the measurements are over; closing either would take the pair out
    // of the established state.
    fds.push_back(c);
    fds.push_back(::accept(target, nullptr, nullptr));
  }
  const Host real = make_real_host();
  std::size_t listening = 0, established = 0;
  std::vector<double> ours, theirs;
  // The two sides alternate, so a change in the machine's load touches both.
  for (int i = 0; i < 7; ++i) {
    auto t0 = Steady::now();
    const json r = CheckPortsTool::_facility_path(real, true);
    ours.push_back(ms_since(t0));
    listening = r["listening_ports"].get<std::size_t>();
    established = r["established_connections"].get<std::size_t>();
    theirs.push_back(run_ss());
  }
  const double a = median(ours), b = median(theirs);
  // The printed counts show the load really reached, which is smaller if connecting stopped early.
  std::printf("check_open_ports_median_ms %.1f ms (%zu listening, %zu established)\n", a, listening,
              established);
  std::printf("ss_tanup_median_ms %.1f ms\n", b);
  std::printf("check_open_ports_vs_ss %.2f x\n", a / b);
  for (int fd : fds) ::close(fd);
}

static void extensions_bench() {
  // The process id keeps runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("vx-ext-bench-" + std::to_string(::getpid()));
  const fs::path chrome = root / "Google" / "Chrome" / "User Data";
  for (int p = 0; p < 20; ++p) {
    const fs::path profile =
        chrome / (p == 0 ? std::string("Default") : "Profile " + std::to_string(p));
    for (int e = 0; e < 50; ++e) {
      // The "x" keeps ids unique across profiles: profile 1, extension 11 gives ext1x11 and
      // profile 11, extension 1 gives ext11x1, where plain digits would give ext111 for both.
      const std::string id = "ext" + std::to_string(p) + "x" + std::to_string(e);
      const fs::path dir = profile / "Extensions" / id / "1.0.0_0";
      fs::create_directories(dir);
      json m = {{"name", "Extension " + id},
                {"version", "1.0.0"},
                {"permissions", {"tabs", "storage", "alarms", "contextMenus"}},
                {"host_permissions", {"https://example.com/*"}}};
      std::ofstream(dir / "manifest.json") << json_text(m);
    }
  }
  // LOCALAPPDATA points at the built tree, and APPDATA at a folder that is never created.
  Host h = fake_host("Windows",
                     {{"LOCALAPPDATA", root.string()}, {"APPDATA", (root / "none").string()}});
  std::vector<double> times, cpu;
  std::size_t total = 0;
  for (int i = 0; i < 21; ++i) {
    // An io_context is stopped once run() has returned, so each round makes a new one, along with
    // a new tool.
    boost::asio::io_context io;
    CheckBrowserExtensionsTool tool;
    auto t0 = Steady::now();
    const double c0 = cpu_ms();
    auto fut = boost::asio::co_spawn(io, dispatch_tool(CHECK_BROWSER_EXTENSIONS_TOOL, tool, ToolContext{h}, json::object()),
                                     boost::asio::use_future);
    // Has to come before fut.get(): the coroutine only advances inside run(), so waiting on the
    // future first would block for good.
    io.run();
    total = fut.get()["total_extensions"].get<std::size_t>();
    times.push_back(ms_since(t0));
    cpu.push_back(cpu_ms() - c0);
  }
  std::printf("check_browser_extensions_median_ms %.1f ms (%zu extensions)\n", median(times),
              total);
  std::printf("check_browser_extensions_cpu_median_ms %.1f ms\n", median(cpu));
  fs::remove_all(root);
}

// With an argument ("ports" or "extensions"), only that part runs.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // Any other argument runs neither part and prints nothing.
  if (only.empty() || only == "ports") ports_bench();
  if (only.empty() || only == "extensions") extensions_bench();
}
