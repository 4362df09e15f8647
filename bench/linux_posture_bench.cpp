// check_firewall and check_updates on this Linux machine, one figure per line ("name value"):
//   check_firewall_linux_ms   the whole Linux branch (nft, iptables-save, ip6tables-save, the
//                             ufw and firewalld files), median of ROUNDS
//   nft_list_ruleset_ms       `nft -j list ruleset` alone, the largest part of it
//   check_updates_linux_ms    the whole Linux branch (apt-get's simulation, dpkg.log), median
//   apt_get_simulate_ms       `apt-get -s dist-upgrade` alone, which check_updates must start
//   vx-linux-posture-bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/tools/check_firewall/check_firewall.hpp"
#include "velarix_agent/tools/check_updates/check_updates.hpp"

namespace {

double median_ms(int rounds, const std::function<void()>& fn) {
  std::vector<double> t;
  fn();  // warm-up: page cache, apt's lists
  for (int i = 0; i < rounds; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

void run_program(const velarix::Host& host, const std::vector<std::string>& argv) {
  velarix::RunOptions o;
  o.timeout = std::chrono::seconds(60);
  (void)host.runner->run(argv, o);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  velarix::Host host = velarix::make_real_host();
  host.os_name = "Linux";
  using velarix::tools::CheckFirewallTool;
  using velarix::tools::CheckUpdatesTool;
  std::printf("check_firewall_linux_ms %.1f\n",
              median_ms(rounds, [&] { (void)CheckFirewallTool::_collect_linux(host, true); }));
  std::printf("nft_list_ruleset_ms %.1f\n", median_ms(rounds, [&] {
                run_program(host, {"nft", "-j", "list", "ruleset"});
              }));
  const int slow = std::max(1, rounds / 3);
  std::printf("check_updates_linux_ms %.1f\n",
              median_ms(slow, [&] { (void)CheckUpdatesTool::_collect_linux(host); }));
  std::printf("apt_get_simulate_ms %.1f\n", median_ms(slow, [&] {
                run_program(host, {"apt-get", "-s", "-q", "-o", "Debug::NoLocking=1", "-o",
                                   "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=", "-o",
                                   "Dir::Log::Planner=", "dist-upgrade"});
              }));
  std::fflush(stdout);
  return 0;
}
