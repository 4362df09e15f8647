// The file tools against the usual command-line tools, in the same run: SHA-256 throughput,
// the integrity walk, the temporary-file count and deletion, and the disk scan. Trees are
// built in a folder of its own under /tmp and removed afterwards. Prints "name value" lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "velarix_agent/tools/check_disk_usage/check_disk_usage.hpp"
#include "velarix_agent/tools/check_file_integrity/check_file_integrity.hpp"
#include "velarix_agent/tools/clean_temp_files/clean_temp_files.hpp"

using velarix::json;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

// Times each file tool as a direct call and the matching command through a shell, so the command's
// time includes starting its processes. Repeated steps keep the best run, which drops runs slowed
// by other work, while the two deletions are timed once because they use up their tree. The steps
// in main share one base folder and run in sequence.
double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double best_of(int n, const std::function<void()>& fn) {
  // Starts above any real time, so the first run replaces it; with n below 1 this value is
  // returned as it is.
  double best = 1e300;
  for (int i = 0; i < n; ++i) best = std::min(best, seconds(fn));
  return best;
}

// A failing command only leaves a line on stderr: the run goes on and the command's time still
// counts.
void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::cerr << "failed: " << cmd << "\n";
}

void write_file(const std::string& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::string block(1 << 20, 'v');
  for (std::size_t done = 0; done < size;) {
    // The last block is cut to what is left, so a one-byte file gets a single write of 1 byte.
    const std::size_t n = std::min(block.size(), size - done);
    if (::write(fd, block.data(), n) <= 0) break;
    done += n;
  }
  ::close(fd);
}

// `dirs` folders of `files` one-byte files, below `root`.
void make_tree(const fs::path& root, int dirs, int files) {
  for (int d = 0; d < dirs; ++d) {
    // Spreads the folders in groups of 100, so that folder 257 becomes d2/s257.
    const fs::path dir = root / ("d" + std::to_string(d / 100)) / ("s" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f) write_file((dir / ("f" + std::to_string(f))).string(), 1);
  }
}

void print(const std::string& name, double value) { std::printf("%s %.3f\n", name.c_str(), value); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/vx-files-bench-XXXXXX";
  // mkdtemp replaces the X's inside `tmpl`, so `base` can only be made from it after this call.
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base = tmpl;

  // SHA-256 over cached files of 50 MB (the largest size that is hashed).
  std::vector<std::string> files;
  std::string list;
  for (int i = 0; i < 4; ++i) {
    files.push_back((base / ("h" + std::to_string(i))).string());
    write_file(files.back(), MAX_HASH_SIZE);
    list += " " + files.back();
  }
  const double bytes = 4.0 * MAX_HASH_SIZE;
  // Reads every file once, so the first timed hash does not have to wait for the disk.
  sh("cat" + list + " > /dev/null");
  const double ours = best_of(5, [&] {
    for (const auto& f : files) (void)CheckFileIntegrityTool::_hash_file(f);
  });
  const double openssl = best_of(5, [&] { sh("openssl dgst -sha256" + list + " > /dev/null"); });
  const double coreutils = best_of(3, [&] { sh("sha256sum" + list + " > /dev/null"); });
  print("sha256_gb_per_s", bytes / ours / 1e9);
  // Both comparisons divide the other program's time by the tool's, so above 1 means the tool is
  // faster. The `_ratio` figures further down are the other way round.
  print("sha256_vs_openssl_dgst_x", openssl / ours);
  print("sha256_vs_sha256sum_x", coreutils / ours);
  for (const auto& f : files) fs::remove(f);

  // The integrity walk over /usr, with a cut-off no file meets.
  const double far = 4102444800.0;  // 2100-01-01
  sh("find /usr -type f -newermt @4102444800 > /dev/null 2>&1");  // warm the caches
  const double walk = best_of(3, [&] { (void)CheckFileIntegrityTool::_scan_dir("/usr", far); });
  // find exits non-zero when it meets a folder it cannot read; `sh` then reports a failure, but
  // the time is still used.
  const double find = best_of(3, [&] { sh("find /usr -type f -newermt @4102444800 > /dev/null 2>&1"); });
  print("integrity_walk_usr_s", walk);
  print("integrity_walk_vs_find_ratio", walk / find);

  // Temporary files: 100,000 files in 1,000 folders.
  const fs::path temp_a = base / "temp_a";
  const fs::path temp_b = base / "temp_b";
  // Two equal trees are needed because the tool deletes one and rm the other.
  make_tree(temp_a, 1000, 100);
  make_tree(temp_b, 1000, 100);
  // The tree must survive these runs, since they repeat three times and the timed deletion below
  // uses the same files.
  const double dry = best_of(3, [&] { (void)CleanTempTool::_clean_temp(json::object(), {temp_a.string()}); });
  const double du = best_of(3, [&] { sh("du -sb --apparent-size " + temp_a.string() + " > /dev/null"); });
  print("clean_temp_dry_run_100k_s", dry);
  print("clean_temp_dry_run_vs_du_ratio", dry / du);
  const double del = seconds([&] {
    (void)CleanTempTool::_clean_temp(json{{"dry_run", false}}, {temp_a.string()});
  });
  const double rm = seconds([&] { sh("rm -rf " + temp_b.string()); });
  print("clean_temp_delete_100k_s", del);
  print("clean_temp_delete_vs_rm_ratio", del / rm);

  // The disk scan: 10,000 folders of 10 files.
  const fs::path scan = base / "scan";
  for (int d = 0; d < 10000; ++d) {
    const fs::path dir = scan / ("s" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 10; ++f) write_file((dir / ("f" + std::to_string(f))).string(), 1);
  }
  const double disk = best_of(3, [&] { (void)CheckDiskTool::_largest_items(scan.string(), 20); });
  // The files lie at scan/sN/fN, which is depth 2, so this limit still reaches all of them.
  const double find2 = best_of(3, [&] {
    sh("find " + scan.string() + " -maxdepth 2 -printf '%s %p\\n' > /dev/null");
  });
  print("check_disk_scan_10k_s", disk);
  print("check_disk_scan_vs_find_ratio", disk / find2);

  // With an error code a failed removal does not throw, and the run still ends with 0.
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
