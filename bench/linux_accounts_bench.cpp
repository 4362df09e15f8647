// The Linux account, software and certificate tools on this machine's real root, the
// median of ROUNDS collections after one warm-up (file pages cached). One figure per line:
//   check_users_linux_ms                 password, group, shadow, sudoers, lastlog, wtmp
//   check_installed_software_linux_ms    dpkg status and the packages' file-list dates
//   check_certificates_linux_ms          the trust store, every certificate decoded
// and the number of entries each found ("..._count").
//   vx-linux-accounts-bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/tools/check_certificates/check_certificates.hpp"
#include "velarix_agent/tools/check_installed_software/check_installed_software.hpp"
#include "velarix_agent/tools/check_users/check_users.hpp"

using velarix::json;
using namespace velarix::tools;

namespace {

double median_ms(int rounds, const std::function<json()>& fn, std::size_t& count,
                 const char* list) {
  count = fn()[list].size();  // warm-up
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  const velarix::Host host = velarix::make_real_host();
  std::size_t n = 0;
  double ms = median_ms(
      rounds, [&] { return CheckUsersTool::_collect_linux(host); }, n, "users");
  std::printf("check_users_linux_ms %.1f\ncheck_users_linux_count %zu\n", ms, n);
  ms = median_ms(
      rounds, [&] { return CheckInstalledSoftwareTool::_collect_linux(host, ""); }, n, "programs");
  std::printf("check_installed_software_linux_ms %.1f\ncheck_installed_software_linux_count %zu\n",
              ms, n);
  const std::vector<std::string> stores = {"system", "local", "pki"};
  ms = median_ms(
      rounds, [&] { return CheckCertificatesTool::_collect_linux(host, 30, stores, 30); }, n,
      "certificates");
  std::printf("check_certificates_linux_ms %.1f\ncheck_certificates_linux_count %zu\n", ms, n);
  return 0;
}
