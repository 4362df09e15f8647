// check_file_integrity on Linux: the critical files of a root built here, their package
// digests (recorded .md5sums, and this machine's own for a real program), the baseline round
// trip and the recent changes of the system folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "file_tree.hpp"
#include "tool_support.hpp"
#include "tests/support/fakes.hpp"
#include "velarix_agent/tools/check_file_integrity/check_file_integrity.hpp"

namespace vx_unit_check_file_integrity_linux {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

std::string digest_of(const std::string& tool, const std::string& path) {
  const std::string cmd = tool + " '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  const std::size_t n = p ? std::fread(buf, 1, tool == "md5sum" ? 32 : 64, p) : 0;
  if (p) ::pclose(p);
  return std::string(buf, n);
}

void set_mtime(const std::string& path, double t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

Host linux_host(const vx_test::TempTree& root) {
  Host h = fake_host("Linux");
  h.fs_root = root.root().string();
  return h;
}

json check(const Host& h, const json& params) {
  return vx_test::run_tool(CHECK_FILE_INTEGRITY_TOOL, h, params);
}

const json* result_for(const json& r, const std::string& path) {
  for (const json& e : r["results"])
    if (e["path"] == path) return &e;
  return nullptr;
}

std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// A small system: accounts, two sudoers drop-ins, a program dpkg knows, and its md5sums.
struct SmallSystem {
  vx_test::TempTree t;
  SmallSystem() {
    t.file("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    t.file("etc/sudoers.d/zz-ops", "ops ALL=(ALL) ALL\n");
    t.file("etc/sudoers.d/README", "#\n");
    t.dir("etc/sudoers.d/nested");
    t.file("usr/bin/sudo", "sudo program\n");
    t.file("usr/bin/ls", "ls program\n");
    t.file("lib64/ld-linux-x86-64.so.2", "loader\n");
    t.file("var/lib/dpkg/info/sudo.md5sums",
           digest_of("md5sum", t.path("usr/bin/sudo")) + "  usr/bin/sudo\n" +
               std::string(32, '0') + "  usr/share/doc/sudo/copyright\n");
    t.file("var/lib/dpkg/info/coreutils.md5sums",
           digest_of("md5sum", t.path("usr/bin/ls")) + "  usr/bin/ls\n");
    t.file("var/lib/dpkg/info/coreutils.list", "/usr/bin/ls\n");  // not a digest file
  }
};

}  // namespace

TEST(CheckFileIntegrityLinux, DefaultListBelowTheRoot) {
  SmallSystem s;
  const Host h = linux_host(s.t);
  const std::vector<std::string> targets = CheckFileIntegrityTool::_linux_targets(h);
  // Folder entries become their files by name (not sub-folders); absent folders add nothing.
  auto at = [&](const std::string& p) { return std::find(targets.begin(), targets.end(), p); };
  ASSERT_NE(at("/etc/sudoers.d/README"), targets.end());
  EXPECT_EQ(at("/etc/sudoers.d/README") + 1, at("/etc/sudoers.d/zz-ops"));
  EXPECT_EQ(at("/etc/sudoers.d/nested"), targets.end());
  EXPECT_EQ(at("/etc/cron.d/"), targets.end());
  EXPECT_NE(at("/etc/crontab"), targets.end());  // absent files stay listed (as missing)
  EXPECT_NE(at("/root/.ssh/authorized_keys"), targets.end());
  // Only the loader that is there.
  EXPECT_EQ(targets.back(), "/lib64/ld-linux-x86-64.so.2");
  EXPECT_EQ(at("/lib/ld-linux-aarch64.so.1"), targets.end());

  const json r = check(h, json::object());
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"files_checked", "tampered_count", "missing_count",
                                                  "error_count", "hashes_computed", "baseline_used",
                                                  "results", "recently_modified"}));
  EXPECT_EQ(r["files_checked"], targets.size());
  const json* passwd = result_for(r, "/etc/passwd");
  ASSERT_NE(passwd, nullptr);
  EXPECT_EQ(keys_of(*passwd), (std::vector<std::string>{"path", "exists", "size_bytes", "modified_at",
                                                        "hash", "hash_skipped", "status"}));
  EXPECT_EQ((*passwd)["hash"], digest_of("sha256sum", s.t.path("etc/passwd")));
  EXPECT_EQ(*result_for(r, "/etc/shadow"),
            json({{"path", "/etc/shadow"}, {"exists", false}, {"status", "missing"}}));
  EXPECT_EQ(r["tampered_count"], 0);

  // An unmerged system keeps its programs in /bin: found there; with neither, the /usr name.
  vx_test::TempTree old;
  old.file("bin/ls", "ls");
  const auto old_targets = CheckFileIntegrityTool::_linux_targets(linux_host(old));
  EXPECT_NE(std::find(old_targets.begin(), old_targets.end(), "/bin/ls"), old_targets.end());
  EXPECT_NE(std::find(old_targets.begin(), old_targets.end(), "/usr/bin/ps"), old_targets.end());
  EXPECT_EQ(old_targets.back(), LINUX_LOADERS.front());
}

TEST(CheckFileIntegrityLinux, PackageDigestsFindChangedFilesWithoutABaseline) {
  SmallSystem s;
  const Host h = linux_host(s.t);
  const json params = {{"paths", {"/usr/bin/sudo", "/usr/bin/ls", "/etc/passwd", "/usr/bin/gone"}}};
  json r = check(h, params);
  EXPECT_EQ(keys_of(r["results"][0]),
            (std::vector<std::string>{"path", "exists", "size_bytes", "modified_at", "hash",
                                      "hash_skipped", "status", "package", "package_digest"}));
  EXPECT_EQ(r["results"][0]["package"], "sudo");
  EXPECT_EQ(r["results"][0]["package_digest"], "ok");
  EXPECT_EQ(r["results"][0]["status"], "ok");
  EXPECT_FALSE(r["results"][2].contains("package"));  // dpkg does not know it
  EXPECT_EQ(r["tampered_count"], 0);

  // Changed content, and a program replaced by a link to a copy of itself: both caught.
  s.t.file("usr/bin/sudo", "sudo program, patched\n");
  const std::string copy = s.t.file("copy-of-ls", "ls program\n");
  fs::remove(s.t.path("usr/bin/ls"));
  fs::create_symlink(copy, s.t.path("usr/bin/ls"));
  r = check(h, params);
  EXPECT_EQ(r["results"][0]["status"], "TAMPERED");
  EXPECT_EQ(r["results"][0]["package_digest"], "changed");
  EXPECT_EQ(r["results"][1]["hash"], digest_of("sha256sum", copy));
  EXPECT_EQ(r["results"][1]["package"], "coreutils");
  EXPECT_EQ(r["results"][1]["package_digest"], "changed");
  EXPECT_EQ(r["results"][1]["status"], "TAMPERED");
  EXPECT_EQ(r["tampered_count"], 2);

  // Without hashing the package is still named, its digest not judged.
  json off = params;
  off["compute_hashes"] = false;
  r = check(h, off);
  EXPECT_EQ(r["results"][0]["package"], "sudo");
  EXPECT_EQ(r["results"][0]["package_digest"], nullptr);
  EXPECT_EQ(r["results"][0]["status"], "ok");
  EXPECT_EQ(r["tampered_count"], 0);
}

TEST(CheckFileIntegrityLinux, ThisMachinesPackageDigestOfARealProgram) {
  // A real program of this machine and the md5sums of its package, copied into a root.
  const std::string info = "/var/lib/dpkg/info/findutils.md5sums";
  std::error_code ec;
  if (!fs::exists(info, ec) || !fs::exists("/usr/bin/find", ec)) GTEST_SKIP() << "no findutils";
  vx_test::TempTree t;
  t.dir("var/lib/dpkg/info");
  t.dir("usr/bin");
  fs::copy_file(info, t.path("var/lib/dpkg/info/findutils.md5sums"));
  fs::copy_file("/usr/bin/find", t.path("usr/bin/find"));
  const Host h = linux_host(t);
  const json params = {{"paths", {"/usr/bin/find"}}};
  json r = check(h, params);
  EXPECT_EQ(r["results"][0]["package"], "findutils");
  EXPECT_EQ(r["results"][0]["package_digest"], "ok");
  {
    std::fstream f(t.path("usr/bin/find"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x90');
  }
  r = check(h, params);
  EXPECT_EQ(r["results"][0]["package_digest"], "changed");
  EXPECT_EQ(r["results"][0]["status"], "TAMPERED");
}

TEST(CheckFileIntegrityLinux, BaselineRoundTrip) {
  SmallSystem s;
  const Host h = linux_host(s.t);
  const json first = check(h, json::object());
  json baseline = json::object();
  for (const json& e : first["results"])
    if (e.contains("hash") && e["hash"].is_string()) baseline[e["path"].get<std::string>()] = e["hash"];
  ASSERT_GE(baseline.size(), 4u);
  json again = check(h, json{{"baseline", baseline}});
  EXPECT_EQ(again["baseline_used"], true);
  EXPECT_EQ(again["tampered_count"], 0);

  // A drop-in edited after the baseline was taken (dpkg does not know it).
  s.t.file("etc/sudoers.d/zz-ops", "ops ALL=(ALL) NOPASSWD: ALL\n");
  again = check(h, json{{"baseline", baseline}});
  EXPECT_EQ(again["tampered_count"], 1);
  EXPECT_EQ((*result_for(again, "/etc/sudoers.d/zz-ops"))["status"], "TAMPERED");
  EXPECT_EQ((*result_for(again, "/etc/passwd"))["status"], "ok");
}

TEST(CheckFileIntegrityLinux, SpecialAndUnreadableFilesAsElsewhere) {
  vx_test::TempTree t;
  t.dir("etc");
  ASSERT_EQ(::mkfifo(t.path("etc/passwd").c_str(), 0644), 0);
  t.file("etc/shadow", "root:*:1::::::\n");
  ::chmod(t.path("etc/shadow").c_str(), 0600);
  const Host h = linux_host(t);
  const json r = check(h, json{{"paths", {"/etc/passwd"}}});
  EXPECT_EQ(r["results"][0]["hash"], nullptr);  // a FIFO never holds the worker
  EXPECT_EQ(r["results"][0]["hash_skipped"], false);
  EXPECT_EQ(r["results"][0]["status"], "ok");
  const json unreadable = vx_test::as_nobody([&] {
    return CheckFileIntegrityTool::_execute_linux(h, {"/etc/shadow"}, true, json::object(),
                                                  std::nullopt, 0)["results"];
  });
  EXPECT_EQ(unreadable[0]["hash"], nullptr);
  EXPECT_EQ(unreadable[0]["hash_skipped"], false);
  EXPECT_EQ(unreadable[0]["status"], "ok");
}

TEST(CheckFileIntegrityLinux, RecentChangesOfTheSystemFolders) {
  SmallSystem s;
  const double now = 1767225600;  // FakeClock's
  // /bin is a link to usr/bin, as on a merged system: its files are listed once.
  fs::create_symlink("usr/bin", s.t.path("bin"));
  for (const char* p : {"etc/passwd", "etc/sudoers.d/zz-ops", "etc/sudoers.d/README", "usr/bin/ls",
                        "lib64/ld-linux-x86-64.so.2", "var/lib/dpkg/info/sudo.md5sums",
                        "var/lib/dpkg/info/coreutils.md5sums", "var/lib/dpkg/info/coreutils.list"})
    set_mtime(s.t.path(p), now - 5 * 86400);
  set_mtime(s.t.path("usr/bin/sudo"), now - 3600);
  set_mtime(s.t.file("usr/sbin/new-daemon", "x"), now - 60);
  set_mtime(s.t.file("usr/lib/systemd/system/evil.service", "[Service]\n"), now - 120);
  set_mtime(s.t.file("opt/elsewhere", "x"), now - 10);  // not a system folder
  const Host h = linux_host(s.t);

  json r = check(h, json{{"paths", {"/etc/passwd"}}});
  std::vector<std::string> paths;
  for (const json& e : r["recently_modified"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/usr/sbin/new-daemon",
                                             "/usr/lib/systemd/system/evil.service",
                                             "/usr/bin/sudo"}));
  // A packaged file that changed is judged against its package.
  EXPECT_EQ(r["recently_modified"][2]["package"], "sudo");
  EXPECT_EQ(r["recently_modified"][2]["package_digest"], "ok");
  EXPECT_FALSE(r["recently_modified"][0].contains("package"));

  // Through the merged /usr aliases: dpkg recorded bin/ls; the change under /usr/bin is found.
  s.t.file("var/lib/dpkg/info/coreutils.md5sums", std::string(32, 'a') + "  bin/ls\n");
  set_mtime(s.t.file("usr/bin/ls", "ls program, patched\n"), now - 30);
  r = check(h, json{{"paths", {"/usr/bin/ls"}}, {"modified_within_hours", 1}});
  EXPECT_EQ(r["results"][0]["package"], "coreutils");
  EXPECT_EQ(r["results"][0]["package_digest"], "changed");
  EXPECT_EQ(r["recently_modified"][0],
            json({{"path", "/usr/bin/ls"}, {"modified_at", r["recently_modified"][0]["modified_at"]},
                  {"size_bytes", 20}, {"package", "coreutils"}, {"package_digest", "changed"}}));

  // A scan_directory given is read below the root too, and only it is walked.
  r = check(h, json{{"paths", {"/etc/passwd"}}, {"scan_directory", "/opt"}});
  ASSERT_EQ(r["recently_modified"].size(), 1u);
  EXPECT_EQ(r["recently_modified"][0]["path"], "/opt/elsewhere");
}

TEST(CheckFileIntegrityLinux, Md5sumsLines) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::string md5 = "7987cf330ff5bb94015dfbb9eae5a99f";
  const std::vector<Case> cases = {
      {md5 + "  bin/ls", std::pair{md5, "/bin/ls"}},
      {md5 + "  usr/share/doc/a b/c\r", std::pair{md5, "/usr/share/doc/a b/c"}},
      {md5 + " *usr/bin/x", std::pair{md5, "/usr/bin/x"}},
      {"7987CF330FF5BB94015DFBB9EAE5A99F  /bin/ls", std::pair{md5, "/bin/ls"}},
      {md5 + " bin/ls", std::nullopt},
      {md5.substr(1) + "g  bin/ls", std::nullopt},
      {md5 + "  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_md5sums_line(c.line), c.want) << c.line;

  // The recorded file of this machine's coreutils, looked up with and without the aliases.
  const std::string dir = std::string(VX_FIXTURES_DIR) + "/dpkg";
  auto found = package_digests(dir, {"/bin/ls", "/usr/bin/cat", "/usr/bin/none"}, true);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found["/bin/ls"].package, "coreutils");
  EXPECT_EQ(found["/bin/ls"].md5, md5);
  EXPECT_EQ(found["/usr/bin/cat"].md5, "7a4179e324c784b99e98fedee05260f7");
  EXPECT_EQ(package_digests(dir, {"/usr/bin/cat"}, false).size(), 0u);

  // A path another package diverted: only the diverting package's record applies there.
  vx_test::TempTree t;
  t.file("info/libpq-dev.md5sums", std::string(32, 'a') + "  usr/bin/pg_config\n");
  t.file("info/postgresql-common.md5sums", std::string(32, 'b') + "  usr/bin/pg_config\n");
  t.file("diversions", "/usr/bin/pg_config\n/usr/bin/pg_config.libpq-dev\npostgresql-common\n");
  auto diverted = package_digests(t.path("info"), {"/usr/bin/pg_config"}, false);
  EXPECT_EQ(diverted["/usr/bin/pg_config"].package, "postgresql-common");
  EXPECT_EQ(diverted["/usr/bin/pg_config"].md5, std::string(32, 'b'));
}

}  // namespace vx_unit_check_file_integrity_linux
