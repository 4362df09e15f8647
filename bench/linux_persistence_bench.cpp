// check_autoruns and check_services on this Linux machine with the real root, one figure
// per line ("name value", milliseconds, the median of 15 runs after one warm-up run):
//   check_autoruns_linux_ms   every unit folder, crontab, autostart and start-up file
//   check_services_linux_ms   state "all": systemctl where systemd runs, else the unit files
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/tools/check_autoruns/check_autoruns.hpp"
#include "velarix_agent/tools/check_services/check_services.hpp"

using namespace velarix;
using namespace velarix::tools;

template <typename Fn>
static double median_ms(Fn&& fn) {
  fn();
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int main() {
  const Host host = make_real_host();
  std::size_t autoruns = 0, services = 0;
  const double a =
      median_ms([&] { autoruns = CheckAutorunsTool::_collect_linux(host)["autoruns"].size(); });
  const double s = median_ms([&] {
    services = CheckServicesTool::_execute_linux(host, json("all"), "")["services"].size();
  });
  std::printf("check_autoruns_linux_ms %.1f\n", a);
  std::printf("check_autoruns_linux_entries %zu\n", autoruns);
  std::printf("check_services_linux_ms %.1f\n", s);
  std::printf("check_services_linux_entries %zu\n", services);
  return 0;
}
