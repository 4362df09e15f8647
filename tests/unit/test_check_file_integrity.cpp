#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "file_tree.hpp"
#include "tool_support.hpp"
#include "tests/support/fakes.hpp"
#include "velarix_agent/tools/check_file_integrity/check_file_integrity.hpp"

namespace vx_unit_check_file_integrity {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

json check(const Host& h, const json& params) {
  return vx_test::run_tool(CHECK_FILE_INTEGRITY_TOOL, h, params);
}

// sha256sum's digest of a file.
std::string sha256sum(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  const std::size_t n = p ? std::fread(buf, 1, 64, p) : 0;
  if (p) ::pclose(p);
  return std::string(buf, n);
}

void set_mtime(const std::string& path, double t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

std::string local(double t) {
  std::time_t s = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

TEST(FileIntegrity, OnlyWindowsMacosAndLinux) {
  EXPECT_EQ(check(fake_host("FreeBSD"), json::object()),
            json({{"error", "This tool only supports Windows and macOS"}}));
}

TEST(FileIntegrity, WindowsDefaultsInOrder) {
  // The Windows files are not on this machine: all missing, in the order of the list.
  for (const json& params : {json::object(), json{{"paths", json::array()}}, json{{"paths", nullptr}}}) {
    const json r = check(fake_host("Windows"), params);
    ASSERT_EQ(r["results"].size(), 15u);
    EXPECT_EQ(r["results"][0], json({{"path", "C:\\Windows\\System32\\ntoskrnl.exe"}, {"exists", false},
                                     {"status", "missing"}}));
    EXPECT_EQ(r["results"][14]["path"], "C:\\Windows\\System32\\mshta.exe");
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"files_checked", "tampered_count", "missing_count",
                                              "error_count", "hashes_computed", "baseline_used",
                                              "results", "recently_modified"}));
    EXPECT_EQ(r["files_checked"], 15);
    EXPECT_EQ(r["missing_count"], 15);
    EXPECT_EQ(r["baseline_used"], false);
    EXPECT_EQ(r["recently_modified"], nullptr);
  }
  EXPECT_EQ(CheckFileIntegrityTool::_default_targets(Os::darwin).size(), 14u);
  EXPECT_EQ(CheckFileIntegrityTool::_default_targets(Os::darwin)[13], "/usr/libexec/sshd-keygen-wrapper");
}

TEST(FileIntegrity, HashesAndBaseline) {
  vx_test::TempTree t;
  const std::string a = t.file("a.bin", "hello world\n");
  const std::string b = t.file("b.bin", std::string(200000, 'z'));
  const std::string c = t.file("c.bin", "c");
  const std::string absent = t.path("absent");
  const std::string below_file = a + "/x";  // ENOTDIR: neither there nor missing
  set_mtime(a, 1700000000);
  std::string upper = sha256sum(a);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const json params = {
      {"paths", {a, b, c, absent, below_file}},
      {"baseline", {{a, upper}, {b, std::string(64, '0')}, {t.path("./c.bin"), std::string(64, '0')}}}};
  const json r = check(fake_host("Darwin"), params);
  EXPECT_EQ(r["results"][0], json({{"path", a}, {"exists", true}, {"size_bytes", 12},
                                   {"modified_at", local(1700000000)}, {"hash", sha256sum(a)},
                                   {"hash_skipped", false}, {"status", "ok"}}));
  EXPECT_EQ(r["results"][1]["hash"], sha256sum(b));
  EXPECT_EQ(r["results"][1]["status"], "TAMPERED");
  EXPECT_EQ(r["results"][2]["status"], "ok");  // the baseline names it differently
  EXPECT_EQ(r["results"][3]["status"], "missing");
  EXPECT_EQ(r["results"][4]["exists"], nullptr);
  EXPECT_EQ(r["results"][4]["status"], "error");
  EXPECT_NE(r["results"][4]["error"].get<std::string>().find("Not a directory"), std::string::npos);
  EXPECT_EQ((json{r["tampered_count"], r["missing_count"], r["error_count"], r["baseline_used"]}),
            json({1, 1, 1, true}));

  json off = params;
  off["compute_hashes"] = false;
  const json r2 = check(fake_host("Darwin"), off);
  EXPECT_EQ(r2["hashes_computed"], false);
  EXPECT_EQ(r2["results"][1]["hash"], nullptr);
  EXPECT_EQ(r2["results"][1]["hash_skipped"], true);
  EXPECT_EQ(r2["results"][1]["status"], "ok");

  // A baseline value that is not a text fails the request.
  const json bad = vx_test::run_wrapped(fake_host("Darwin"), "check_file_integrity",
                                        json{{"paths", {a}}, {"baseline", {{a, 5}}}});
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Tool execution failed: ", 0), 0u);
}

TEST(FileIntegrity, SizeLimitSpecialFilesAndUnreadable) {
  vx_test::TempTree t;
  const std::string at_limit = t.path("at_limit");
  const std::string over = t.path("over");
  for (auto [p, size] : {std::pair{at_limit, MAX_HASH_SIZE}, std::pair{over, MAX_HASH_SIZE + 1}}) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse
    ::close(fd);
  }
  const std::string fifo = t.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string secret = t.file("secret", "s");
  ::chmod(secret.c_str(), 0600);
  const json r = check(fake_host("Darwin"), json{{"paths", {at_limit, over, fifo, "/dev/zero"}}});
  EXPECT_EQ(r["results"][0]["hash"], sha256sum(at_limit));
  EXPECT_EQ(r["results"][1]["hash"], nullptr);
  EXPECT_EQ(r["results"][1]["hash_skipped"], true);
  EXPECT_EQ(r["results"][1]["status"], "ok");
  // Neither a FIFO nor a device holds the worker: no hash, not skipped, "ok".
  for (int i : {2, 3}) {
    EXPECT_EQ(r["results"][i]["hash"], nullptr) << i;
    EXPECT_EQ(r["results"][i]["hash_skipped"], false) << i;
    EXPECT_EQ(r["results"][i]["status"], "ok") << i;
  }
  // The limit holds on what is read, not on the size seen first.
  EXPECT_EQ(CheckFileIntegrityTool::_hash_file(t.file("small", "12345"), 4), std::nullopt);
  EXPECT_EQ(CheckFileIntegrityTool::_hash_file(t.path("small"), 5), sha256sum(t.path("small")));

  const json unreadable = vx_test::as_nobody(
      [&] { return CheckFileIntegrityTool::_scan_files({secret}, true, json::object()); });
  EXPECT_EQ(unreadable[0]["hash"], nullptr);
  EXPECT_EQ(unreadable[0]["hash_skipped"], false);
  EXPECT_EQ(unreadable[0]["status"], "ok");
}

TEST(FileIntegrity, RecentlyModifiedWalk) {
  vx_test::TempTree t;
  vx_test::TempTree outside;
  const double now = 1767225600;
  set_mtime(t.file("new.txt", "12"), now - 60);
  set_mtime(t.file("deep/er/newest.txt"), now - 10);
  set_mtime(t.file("old.txt"), now - 3 * 86400);
  set_mtime(t.file("x/WinSxS/hidden.txt"), now);
  set_mtime(t.file("SoftwareDistribution/hidden.txt"), now);
  set_mtime(t.file("winsxs/shown.txt"), now - 20);  // the names are compared exactly
  set_mtime(outside.file("elsewhere.txt"), now);
  fs::create_symlink(outside.root(), t.path("link_to_dir"));
  fs::create_symlink(outside.path("elsewhere.txt"), t.path("link_to_file"));
  set_mtime(t.file("closed/c.txt"), now);
  ::chmod(t.path("closed").c_str(), 0);

  Host h = fake_host("Windows");
  const json r = check(h, json{{"paths", {t.path("new.txt")}}, {"scan_directory", t.root().string()},
                               {"modified_within_hours", 1}});
  std::vector<std::string> paths;
  for (const json& e : r["recently_modified"]) paths.push_back(e["path"]);
  // Root reads the closed folder; the link to a file counts with its target's time.
  const std::vector<std::string> want = {t.path("closed/c.txt"), t.path("link_to_file"),
                                         t.path("deep/er/newest.txt"), t.path("winsxs/shown.txt"),
                                         t.path("new.txt")};
  std::vector<std::string> sorted_paths = paths, sorted_want = want;
  std::sort(sorted_paths.begin(), sorted_paths.end());
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(sorted_paths, sorted_want);
  const json& rm = r["recently_modified"];
  for (std::size_t i = 1; i < rm.size(); ++i)
    EXPECT_GE(rm[i - 1]["modified_at"].get<std::string>(), rm[i]["modified_at"].get<std::string>());
  EXPECT_EQ(rm.back(), json({{"path", t.path("new.txt")}, {"modified_at", local(now - 60)},
                             {"size_bytes", 2}}));

  // As nobody the closed folder is passed over silently.
  const json as_nobody = vx_test::as_nobody(
      [&] { return CheckFileIntegrityTool::_scan_dir(t.root().string(), now - 3600); });
  for (const json& e : as_nobody) EXPECT_NE(e["path"], t.path("closed/c.txt"));
  EXPECT_EQ(as_nobody.size(), 4u);

  EXPECT_EQ(CheckFileIntegrityTool::_scan_dir(t.path("absent"), 0), json::array());
  EXPECT_EQ(CheckFileIntegrityTool::_scan_dir(std::string("a\0b", 3), 0).size(), 1u);
  EXPECT_TRUE(CheckFileIntegrityTool::_scan_dir(std::string("a\0b", 3), 0)[0].contains("error"));
  // A window of any size: no overflow, everything is recent.
  const json huge = check(h, json{{"paths", {t.path("old.txt")}}, {"scan_directory", t.root().string()},
                                  {"modified_within_hours", 9223372036854775807LL}});
  EXPECT_EQ(huge["recently_modified"].size(), 6u);
}

TEST(FileIntegrity, WalkStopsAfterTheFolderOfThe200thAndKeeps100) {
  vx_test::TempTree t;
  const double now = 1767225600;
  // 250 recent files in the start folder: the walk finishes it and goes no deeper, where the
  // newest file of all lies.
  for (int i = 0; i < 250; ++i) set_mtime(t.file("f" + std::to_string(i)), now - 1000 - i);
  set_mtime(t.file("sub/newest"), now);
  const json r = CheckFileIntegrityTool::_scan_dir(t.root().string(), now - 86400);
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(r[0]["path"], t.path("f0"));
  for (const json& e : r) EXPECT_NE(e["path"], t.path("sub/newest"));
  for (std::size_t i = 1; i < r.size(); ++i)
    EXPECT_GE(r[i - 1]["modified_at"].get<std::string>(), r[i]["modified_at"].get<std::string>());
}

}  // namespace vx_unit_check_file_integrity
