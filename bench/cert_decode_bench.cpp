// The macOS certificate decoding path over a 200-certificate keychain listing, against a
// shell loop of `openssl x509` over the same certificates ("name value unit"):
//   cert_decode_tool_best_s    the tool's collection (listing recorded, decoders real)
//   cert_decode_shell_best_s   sh: for each certificate file, openssl x509 ... < file
//   cert_decode_ratio          tool / shell (at most 1.0 is the aim)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/fakes.hpp"
#include "tests/support/test_certs.hpp"
#include "velarix_agent/tools/check_certificates/check_certificates.hpp"

using namespace velarix;
using Steady = std::chrono::steady_clock;

// Writes 200 generated certificates twice, joined in `bundle` for the tool and as one file each
// for the shell loop, so both sides decode the same data. A fake Darwin host answers the listing
// command from `bundle` and passes openssl commands on to a real runner. Three rounds then time
// both sides in turn, and no figure is printed unless the last round gave 200 records.
int main() {
  const std::time_t now = 1767225600;
  char tmpl[] = "/tmp/vx-cert-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  std::string bundle;
  for (int i = 0; i < 200; ++i) {
    // The end dates run from 20 days before `now` (i = 0) to 179 days after it (i = 199).
    const std::string pem = vx_test::make_cert_pem("cert " + std::to_string(i), "Bench CA",
                                                   now - 86400, now + (i - 20) * 86400);
    bundle += pem;
    char name[32];
    std::snprintf(name, sizeof name, "%03d.pem", i);
    std::ofstream(dir / name) << pem;
  }

  Host h = fake_host("Darwin");
  auto& runner = fakes_of(h).runner;
  // Captures `bundle` by reference, so `bundle` must outlive every collection run on `h`.
  runner.on({"security", "find-certificate", "-a", "-p", "/bench.keychain"}, [&](const auto&, const RunOptions&) {
    RunResult r;
    r.stdout_bytes = bundle;
    return r;
  });
  auto real = make_process_runner();
  runner.on_match([](const auto& argv) { return argv[0] == "openssl"; },
                  [real](const auto& argv, const RunOptions& o) { return real->run(argv, o); });

  double tool_best = 1e9, shell_best = 1e9;
  std::size_t records = 0;
  // The glob has to stay outside quotes to expand; the mkdtemp path holds no character the shell
  // would split on.
  const std::string loop = "for f in " + dir.string() +
                           "/*.pem; do openssl x509 -noout -subject -issuer -startdate -enddate "
                           "-fingerprint < \"$f\"; done > /dev/null";
  for (int round = 0; round < 3; ++round) {
    auto t0 = Steady::now();
    json r = tools::CheckCertificatesTool::_collect_macos(h, 30, {"/bench.keychain"}, 30);
    tool_best = std::min(tool_best, std::chrono::duration<double>(Steady::now() - t0).count());
    records = r["certificates"].size();
    t0 = Steady::now();
    RunOptions o;
    o.timeout = std::chrono::seconds(300);
    real->run({"sh", "-c", loop}, o);
    shell_best = std::min(shell_best, std::chrono::duration<double>(Steady::now() - t0).count());
  }
  std::filesystem::remove_all(dir);
  // A collection that lost certificates could look fast, so a wrong count ends the run without
  // figures. The folder is already removed by then.
  if (records != 200) {
    std::fprintf(stderr, "expected 200 records, got %zu\n", records);
    return 1;
  }
  std::printf("cert_decode_tool_best_s %.3f s\n", tool_best);
  std::printf("cert_decode_shell_best_s %.3f s\n", shell_best);
  std::printf("cert_decode_ratio %.2f x\n", tool_best / shell_best);
  return 0;
}
