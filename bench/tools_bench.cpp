// Timings of the first tools against the programs they stand beside. Prints one figure per
// line: "name value".
//   vx-tools-bench [ROUNDS]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/tools/list_processes/list_processes.hpp"
#include "velarix_agent/tools/run_command.hpp"
#include "velarix_agent/tools/system_info/system_info.hpp"
#include "velarix_agent/tools/tool_registry.hpp"

// Each tool is run through dispatch_tool by run_tool, on an io_context of its own, so a figure
// includes the coroutine dispatch as well as the tool's work. list_processes is set against ps,
// started through the host's runner, and run_command against a bare /bin/bash started by
// spawn_and_wait. Such pairs go through median_pair_ms, while system_info has no counterpart and
// is timed alone by median_ms. The figures are wall-clock times, not CPU times.
extern char** environ;

namespace {

using velarix::json;

double time_ms(const std::function<void()>& fn) {
  auto a = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// The first run is not counted. An odd number of rounds gives the middle time, an even one the
// mean of the middle two: 21 sorted times give t[10], 4 give (t[1] + t[2]) / 2.
double median_ms(int rounds, const std::function<void()>& fn) {
  std::vector<double> t;
  fn();  // warm-up
  for (int i = 0; i < rounds; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

// Medians of two jobs timed in alternation, so that load from elsewhere hits both alike.
std::pair<double, double> median_pair_ms(int rounds, const std::function<void()>& a,
                                         const std::function<void()>& b) {
  std::vector<double> ta, tb;
  a();
  b();
  for (int i = 0; i < rounds; ++i) {
    ta.push_back(time_ms(a));
    tb.push_back(time_ms(b));
  }
  auto med = [](std::vector<double>& t) {
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
  };
  return {med(ta), med(tb)};
}

// co_spawn only queues the coroutine; io.run() drives it on this thread and returns when it is
// done. Calling f.get() before io.run() would wait for ever. An exception that leaves the
// coroutine is rethrown by get().
json run_tool(const velarix::tools::ToolDeclaration& declaration, velarix::tools::BaseTool& tool,
              json params) {
  boost::asio::io_context io;
  const velarix::tools::ToolContext ctx{velarix::host()};
  auto f = boost::asio::co_spawn(
      io, velarix::tools::dispatch_tool(declaration, tool, ctx, std::move(params)),
      boost::asio::use_future);
  io.run();
  return f.get();
}

// posix_spawn does not search PATH, so argv[0] must be a full path. The pointer array borrows the
// strings in argv and must end in a null pointer. Waiting for the child puts its whole run into
// the timing and leaves no zombie between rounds.
void spawn_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  velarix::Host& h = velarix::host();
  velarix::tools::ListProcessesTool list;
  velarix::tools::RunCommandTool command;
  velarix::tools::SystemInfoTool info;

  // Overwritten in each run, so the count printed is that of the last one.
  std::size_t listed = 0;
  velarix::RunOptions o;
  o.timeout = std::chrono::seconds(30);
  const std::vector<std::string> ps = {"ps", "-e", "-o", "pid,comm,rss,pcpu,user,stat", "--sort=-rss"};
  const auto [list_ms, ps_ms] = median_pair_ms(
      rounds,
      [&] { listed = run_tool(velarix::tools::LIST_PROCESSES_TOOL, list, {{"limit", nullptr}, {"sort_by", "memory"}})["processes"].size(); },
      [&] { h.runner->run(ps, o); });
  std::printf("list_processes_count %zu\n", listed);
  std::printf("list_processes_median_ms %.2f\n", list_ms);
  std::printf("ps_median_ms %.2f\n", ps_ms);
  std::printf("list_processes_vs_ps_ratio %.2f\n", list_ms / ps_ms);

  // The default 21 rounds become 63 pairs here. The extra cost printed below is one median minus
  // the other, so noise can make it negative.
  const auto [cmd_ms, bash_ms] =
      median_pair_ms(rounds * 3, [&] { run_tool(velarix::tools::RUN_COMMAND_TOOL, command, {{"command", "true"}}); },
                     [&] { spawn_and_wait({"/bin/bash", "-c", "true"}); });
  std::printf("run_command_true_median_ms %.2f\n", cmd_ms);
  std::printf("bash_c_true_median_ms %.2f\n", bash_ms);
  std::printf("run_command_extra_ms %.2f\n", cmd_ms - bash_ms);

  std::printf("system_info_median_ms %.2f\n", median_ms(rounds, [&] { run_tool(velarix::tools::SYSTEM_INFO_TOOL, info, json::object()); }));
  return 0;
}
