// check_file_integrity on this Linux machine: the whole run over its list of critical files
// (digests, package digests and the recent changes of the system folders), and the package-
// digest check of every file in /usr/bin against dpkg's .md5sums. Only reads. Prints
// "name value" lines; times are the best of three runs (warm cache).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/check_file_integrity/check_file_integrity.hpp"

using velarix::json;
using namespace velarix::tools;

namespace {

double best_ms(int n, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(
        best,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const velarix::Host host = velarix::make_real_host();
  const double cutoff = host.clock->now_seconds() - 24 * 3600.0;

  json run;
  const double run_ms = best_ms(3, [&] {
    run = CheckFileIntegrityTool::_execute_linux(host, CheckFileIntegrityTool::_linux_targets(host),
                                                 true, json::object(), std::nullopt, cutoff);
  });
  std::printf("check_file_integrity_linux_ms %.1f\n", run_ms);
  std::printf("check_file_integrity_linux_files %zu\n", run["results"].size());
  std::printf("check_file_integrity_linux_recent %zu\n", run["recently_modified"].size());

  std::vector<std::string> usr_bin;
  std::error_code ec;
  velarix::walk::Dir dir = velarix::walk::Dir::open("/usr/bin", true, ec);
  for (const auto& e : dir.list(ec))
    if (e.kind == velarix::walk::Kind::file) usr_bin.push_back("/usr/bin/" + e.name);
  std::size_t known = 0, changed = 0;
  const double dpkg_ms = best_ms(3, [&] {
    const auto digests = package_digests("/var/lib/dpkg/info", usr_bin, true);
    known = digests.size();
    changed = 0;
    for (const auto& [path, pd] : digests) {
      auto md5 = CheckFileIntegrityTool::_hash_file_digests(path, {"md5"});
      if (md5 && (*md5)[0] != pd.md5) ++changed;
    }
  });
  std::printf("dpkg_digest_check_usr_bin_ms %.1f\n", dpkg_ms);
  std::printf("dpkg_digest_check_usr_bin_files %zu\n", known);
  std::printf("dpkg_digest_check_usr_bin_changed %zu\n", changed);
  return 0;
}
