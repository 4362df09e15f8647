// check_updates on Linux: the parsers over recorded apt-get, dnf and log texts, and the real
// apt-get simulation against a private apt root with local repositories this test builds
// (dpkg-deb, dpkg-scanpackages): the machine's own lists and status are never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "posture_support.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/children.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/tools/check_updates/check_updates.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace vx_unit_check_updates_linux {

using namespace velarix;
using namespace velarix::tools;
using vx_test::output;
using vx_test::posture_fixture;

namespace {

// Runs the whole tool against the given host, so a test sees the finished JSON object rather than
// what one parser returns.
json run(const Host& h) { return vx_test::run_tool(CHECK_UPDATES_TOOL, h); }

// Gives the member names in the order the object iterates them, so a comparison with a list checks
// order as well as presence. An expected list such as label, title, security is not alphabetical
// and matches only while the object keeps the order of insertion.
std::vector<std::string> keys(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// The members of a successful result, in output order. A failed listing has just "error" and
// "platform", so comparing with this list also tells success from failure.
const std::vector<std::string> RESULT_KEYS = {"platform",     "available_updates",
                                              "update_count", "reboot_required",
                                              "raw_message",  "recent_installs"};

}  // namespace

// Feeds one recorded simulation to the two apt parsers: one takes the upgrades from the "Inst"
// lines, the other finds the closing count line. Neither starts a process.
TEST(CheckUpdatesLinux, AptSimulationOutput) {
  const std::string out = posture_fixture("linux_apt_simulate.txt");
  const json u = apt_simulated_upgrades(out);
  // The new package pulled in ("Inst libvxnew1 (2.1-1 ...)") is no update of an installed one.
  std::vector<std::pair<std::string, bool>> got;
  // Label and security flag are compared as one sequence, so a missing, extra or misplaced entry
  // fails as surely as a wrong flag.
  for (const auto& e : u) got.emplace_back(e["label"].get<std::string>(), e["security"].get<bool>());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"bsdutils", true},
                     {"libc6-dbg", true},
                     {"base-files", false},
                     {"bash", false},
                     {"libgcrypt20-dev", true},  // from either archive
                     {"libpam-modules-bin", true}}));
  // The title is the "Inst" line word for word: installed version in square brackets, then the
  // candidate with its archive in parentheses. This one comes from Debian:12.15/oldstable alone,
  // which is why index 2 carries security false above.
  EXPECT_EQ(u[2]["title"],
            "Inst base-files [12.4+deb12u11] (12.4+deb12u15 Debian:12.15/oldstable [amd64])");
  EXPECT_EQ(keys(u[0]), (std::vector<std::string>{"label", "title", "security"}));
  // The summary speaks of 167 upgrades while the same text yields six entries: the two values are
  // read independently, and neither is corrected by the other.
  EXPECT_EQ(apt_summary_line(out),
            "167 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.");
  // Output without a count line gives an empty string, not an exception.
  EXPECT_EQ(apt_summary_line("Reading package lists...\n"), "");
}

TEST(CheckUpdatesLinux, DnfCheckUpdateOutput) {
  // Each title is the row's three columns (package, version, repository) joined by single spaces.
  // The flag follows the repository: "updates-security" sets it, "baseos" and "appstream" do not.
  // An epoch such as "1:" stays part of the version.
  const json u = dnf_check_update_entries(posture_fixture("linux_dnf_check_update.txt"));
  EXPECT_EQ(
      json_text(u),
      R"([{"label": "kernel.x86_64", "title": "kernel.x86_64 5.14.0-362.18.1.el9_3 baseos", "security": false}, )"
      R"({"label": "openssl.x86_64", "title": "openssl.x86_64 1:3.0.7-25.el9_3 baseos", "security": false}, )"
      R"({"label": "python3-dnf-plugin-versionlock-extra.noarch", "title": "python3-dnf-plugin-versionlock-extra.noarch 4.3.0-11.el9_3 appstream", "security": false}, )"
      R"({"label": "vim-minimal.x86_64", "title": "vim-minimal.x86_64 2:9.0.2120-1.el9 updates-security", "security": true}])");
}

TEST(CheckUpdatesLinux, InstallLogs) {
  const auto dpkg = dpkg_log_installs(posture_fixture("linux_dpkg.log"));
  // An ASSERT and not an EXPECT, because front() and back() on an empty vector would be undefined
  // behaviour.
  ASSERT_EQ(dpkg.size(), 10u);  // "status installed" and "configure" lines are no installs
  EXPECT_EQ(dpkg.front(),
            "2025-06-24 14:36:25 upgrade libsystemd0:amd64 252.36-1~deb12u1 252.38-1~deb12u1");
  EXPECT_EQ(dpkg.back(), "2026-12-16 23:15:18 install clamav:amd64 <none> 1.4.6+dfsg-0+deb12u1");

  // The apt history is turned into the line format of dpkg.log: time, action, package with
  // architecture, old version, new version. Callers can therefore treat entries from either log
  // alike.
  const auto history = apt_history_installs(posture_fixture("linux_apt_history.log"));
  ASSERT_EQ(history.size(), 16u);
  // The same text as the first dpkg.log entry above, although it was read from a differently laid
  // out file.
  EXPECT_EQ(history[0],
            "2025-06-24 14:36:25 upgrade libsystemd0:amd64 252.36-1~deb12u1 252.38-1~deb12u1");
  // This entry and index 4 share the time 23:12:42: packages installed in one apt run become
  // separate entries, each with the time of that run.
  EXPECT_EQ(history[2], "2026-12-16 23:12:42 install libnetfilter-conntrack3:amd64 <none> 1.0.9-3");
  EXPECT_EQ(history[4], "2026-12-16 23:12:42 install iptables:amd64 <none> 1.8.9-2");
  EXPECT_EQ(history.back(),
            "2026-12-16 23:15:15 install clamav-freshclam:amd64 <none> 1.4.6+dfsg-0+deb12u1");
}

// Recorded outputs on a test root: which program runs, with which options, and what the
// result says; failures of the listing answer {"error", "platform"} as on macOS.
TEST(CheckUpdatesLinux, ResultOnATestRoot) {
  vx_test::TempTree root;
  // An empty status file will do, since the upgrades come from the scripted apt-get and no
  // installed package has to be recorded.
  root.file("var/lib/dpkg/status", "");
  root.file("var/log/dpkg.log", posture_fixture("linux_dpkg.log"));
  // The source of "reboot_required" being true below; the roots without this file answer false.
  root.file("run/reboot-required", "*** System restart required ***\n");
  Host h = fake_host("Linux");
  h.fs_root = root.root().string();
  const std::string r_ = root.root().string();
  // The full argument list the tool must build. "-s" only simulates, NoLocking avoids lock files,
  // the empty cache and planner names keep apt from writing those files, and the Dir options move
  // configuration, lists, cache and status under the test root. If the tool changes an option or
  // its order, this list has to change with it.
  const std::vector<std::string> argv = {"apt-get",
                                         "-s",
                                         "-q",
                                         "-o",
                                         "Debug::NoLocking=1",
                                         "-o",
                                         "Dir::Cache::pkgcache=",
                                         "-o",
                                         "Dir::Cache::srcpkgcache=",
                                         "-o",
                                         "Dir::Log::Planner=",
                                         "-o",
                                         "Dir::Etc=" + r_ + "/etc/apt",
                                         "-o",
                                         "Dir::State=" + r_ + "/var/lib/apt",
                                         "-o",
                                         "Dir::Cache=" + r_ + "/var/cache/apt",
                                         "-o",
                                         "Dir::State::status=" + r_ + "/var/lib/dpkg/status",
                                         "dist-upgrade"};
  fakes_of(h).runner.on(argv, output(posture_fixture("linux_apt_simulate.txt")));
  const json r = run(h);
  EXPECT_EQ(keys(r), RESULT_KEYS);
  EXPECT_EQ(r["platform"], "linux");
  // The number of entries in "available_updates", not the 167 that the summary line in
  // "raw_message" states.
  EXPECT_EQ(r["update_count"], 6);
  EXPECT_EQ(r["reboot_required"], true);
  EXPECT_EQ(r["raw_message"], "167 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.");
  // The five newest, newest first.
  EXPECT_EQ(
      json_text(r["recent_installs"]),
      R"([{"raw": "2026-12-16 23:15:18 install clamav:amd64 <none> 1.4.6+dfsg-0+deb12u1"}, )"
      R"({"raw": "2026-12-16 23:15:17 install clamav-freshclam:amd64 <none> 1.4.6+dfsg-0+deb12u1"}, )"
      R"({"raw": "2026-12-16 23:15:16 install libclamav12:amd64 <none> 1.4.6+dfsg-0+deb12u1"}, )"
      R"({"raw": "2026-12-16 23:15:16 install libmspack0:amd64 <none> 0.11-1"}, )"
      R"({"raw": "2026-12-16 23:15:16 install clamav-base:all <none> 1.4.6+dfsg-0+deb12u1"}])");
  // One process for the whole result: the install log and the restart mark are read as files. The
  // ASSERT also protects the access to calls[0].
  const auto calls = fakes_of(h).runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The limit handed to the runner; the scripted timeout below words its message to fit it.
  EXPECT_EQ(calls[0].options.timeout, std::chrono::seconds(30));

  // Failures of the listing, and a machine with no package manager this branch knows.
  const std::vector<std::pair<std::function<void(ScriptedRunner&)>, std::string>> failures = {
      {[&](ScriptedRunner& s) {
         // A non-zero exit becomes the status followed by apt's stderr, with the final newline
         // removed.
         s.on(argv, output("", 100, "E: Unable to parse package file /x (1)\n"));
       },
       "apt-get failed: exit status 100: E: Unable to parse package file /x (1)"},
      {[&](ScriptedRunner& s) {
         // Here the runner throws instead of returning a result; the tool must catch that and put
         // the exception's text behind the same "apt-get failed: " prefix.
         s.fail(argv, std::make_exception_ptr(TimeoutError("timed out after 30 s")));
       },
       "apt-get failed: timed out after 30 s"},
  };
  // Each case gets a new host, so the script of one cannot answer for the next. The tree is the
  // same as above, with its install log and restart mark, yet the whole answer is compared: a
  // failed listing must not come with partial results.
  for (const auto& [script, want] : failures) {
    Host f = fake_host("Linux");
    f.fs_root = root.root().string();
    script(fakes_of(f).runner);
    EXPECT_EQ(json_text(run(f)), json_text(json{{"error", want}, {"platform", "linux"}}));
  }
  // A root that was never created holds neither dpkg nor dnf files, so no branch can be chosen and
  // the tool answers with an error before it needs a command; the runner has none scripted.
  Host bare = fake_host("Linux");
  bare.fs_root = root.path("nothing-here");
  EXPECT_EQ(json_text(run(bare)), R"x({"error": "no package manager found (dpkg, dnf or yum)", "platform": "linux"})x");
}

TEST(CheckUpdatesLinux, DnfFromItsCacheAndLogsOverTheCap) {
  vx_test::TempTree root;
  // This root has dnf files and no dpkg status, so the run has to take the dnf branch.
  root.file("etc/dnf/dnf.conf", "[main]\ngpgcheck=1\n");
  root.file("var/log/dnf.rpm.log", posture_fixture("linux_dnf.rpm.log"));
  Host h = fake_host("Linux");
  h.fs_root = root.root().string();
  // Status 100: there are updates.
  fakes_of(h).runner.on({"dnf", "-q", "-C", "check-update"},
                        output(posture_fixture("linux_dnf_check_update.txt"), 100));
  const json r = run(h);
  EXPECT_EQ(keys(r), RESULT_KEYS);
  EXPECT_EQ(r["update_count"], 4);
  EXPECT_EQ(r["reboot_required"], false);
  // The member is present but null, as there is no count line to quote here; the key list above
  // therefore stays the same as for apt.
  EXPECT_EQ(r["raw_message"], nullptr);
  // Log lines are passed on whole and newest first (10:00:04, :03, :02). With fewer than five
  // there is no padding.
  EXPECT_EQ(
      json_text(r["recent_installs"]),
      R"([{"raw": "2024-01-09T10:00:04+0000 SUBDEBUG Upgrade: kernel-core-5.14.0-362.18.1.el9_3.x86_64"}, )"
      R"({"raw": "2024-01-09T10:00:03+0000 SUBDEBUG Install: tmux-3.2a-5.el9.x86_64"}, )"
      R"({"raw": "2024-01-09T10:00:02+0000 SUBDEBUG Upgrade: openssl-libs-1:3.0.7-25.el9_3.x86_64"}])");

  // A dpkg.log over the cap is skipped with an error entry; the rotated one still counts.
  vx_test::TempTree deb;
  deb.file("var/lib/dpkg/status", "");
  deb.file("var/log/dpkg.log.1",
           "2026-01-02 10:00:00 upgrade tzdata:all 2024a-1 2025b-0+deb12u1\n");
  // The size is 67,108,865 bytes, one more than 64 MiB, so this is the smallest file that must be
  // refused. The inner call creates the empty file and returns its path, which resize_file needs
  // to exist.
  std::filesystem::resize_file(deb.file("var/log/dpkg.log", ""),
                               64ull * 1024 * 1024 + 1);  // sparse
  Host d = fake_host("Linux");
  d.fs_root = deb.root().string();
  // Matched by program name only, because the exact arguments are already checked in
  // ResultOnATestRoot and are not the point here.
  fakes_of(d).runner.on_match(
      [](const auto& argv) { return argv.at(0) == "apt-get"; },
      [](const auto&, const auto&) {
        return output("0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n");
      });
  const json dr = run(d);
  // A count line without any "Inst" line is a good result with zero updates, not a failure.
  EXPECT_EQ(dr["update_count"], 0);
  // The error entry comes after the installs that could be read, and it names the path as seen
  // from inside the root, without the temporary folder in front.
  EXPECT_EQ(json_text(dr["recent_installs"]),
            R"([{"raw": "2026-01-02 10:00:00 upgrade tzdata:all 2024a-1 2025b-0+deb12u1"}, )"
            R"({"error": "/var/log/dpkg.log: larger than 64 MiB, skipped"}])");
}

// ---- the real apt-get against a private root ----

namespace {

// Runs a script with the real runner. "-e" ends the script at the first failing command, so a
// non-zero exit code reports a failure in an earlier step too; the 60 s limit keeps a stuck tool
// from hanging the tests.
velarix::RunResult sh(const std::string& script) {
  RunOptions o;
  o.timeout = std::chrono::seconds(60);
  return vx_test::real_host().runner->run({"/bin/sh", "-ec", script}, o);
}

// Relies on "command -v" exiting non-zero when the shell finds no such program; nothing of the
// program itself is run.
bool have(const char* program) {
  return sh(std::string("command -v ") + program + " >/dev/null").exit_code == 0;
}

// A package of its own, built into `repo`.
void build_package(const vx_test::TempTree& t, const std::string& repo, const std::string& name,
                   const std::string& version) {
  // A folder with nothing but DEBIAN/control is enough for dpkg-deb: the package installs no
  // files, and the simulation only looks at name, version and architecture.
  t.dir("build/" + name + "_" + version + "/DEBIAN");
  t.file("build/" + name + "_" + version + "/DEBIAN/control",
         "Package: " + name + "\nVersion: " + version +
             "\nArchitecture: all\nMaintainer: Velarix Tests <tests@example.invalid>\nDescription: "
             "test package\n");
  // The target is a folder, so dpkg-deb names the file itself from the control fields, for example
  // vx-tool_2.0-1_all.deb.
  const auto r = sh("dpkg-deb -Zgzip --build '" + t.path("build/" + name + "_" + version) + "' '" +
                    repo + "'");
  // ASSERT_EQ returns from the function it stands in, so this helper has to stay void.
  ASSERT_EQ(r.exit_code, 0) << r.stderr_bytes;
}

// One stanza of dpkg's status file. "install ok installed" makes apt count the package as
// installed, and the empty line at the end closes the stanza, so entries can simply be joined.
std::string status_entry(const std::string& name, const std::string& version) {
  return "Package: " + name +
         "\nStatus: install ok installed\nPriority: optional\nSection: misc\nVersion: " + version +
         "\nArchitecture: all\nMaintainer: Velarix Tests <tests@example.invalid>\nDescription: "
         "test package\n\n";
}

}  // namespace

TEST(CheckUpdatesLinux, RealAptSimulationAgainstAPrivateRoot) {
  velarix::reset_children_for_tests();  // a stop test before may have barred new children
  // The first program that is missing skips the test, as the repositories cannot be built or read
  // without all three.
  for (const char* p : {"apt-get", "dpkg-deb", "dpkg-scanpackages"})
    if (!have(p)) GTEST_SKIP() << p << " is not installed";
  vx_test::TempTree t;
  const std::string root = t.dir("root");
  for (const char* d :
       {"etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
        "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg", "run"})
    t.dir(std::string("root/") + d);
  // Two local repositories: a security archive and a plain one (their Release files give the
  // origin apt shows), each a flat file: repository.
  const std::string security = t.dir("repo-security"), plain = t.dir("repo-main");
  // Four packages for four cases: newer in the security archive (3.0.11-1 to 3.0.13-1), newer in
  // the plain one (1.0-1 to 2.0-1), already current, and available but not installed. Only the
  // first two may show up as updates.
  build_package(t, security, "vx-openssl", "3.0.13-1");
  build_package(t, plain, "vx-tool", "2.0-1");
  build_package(t, plain, "vx-current", "1.0-1");
  build_package(t, plain, "vx-notinstalled", "1.0-1");
  // The repositories carry no signatures, so apt has to be told to accept them. The "./" with its
  // slash marks a flat repository, which has no suite or component folders.
  t.file("root/etc/apt/sources.list",
         "deb [trusted=yes] file:" + security + " ./\ndeb [trusted=yes] file:" + plain + " ./\n");
  t.file("root/var/lib/dpkg/status", status_entry("vx-openssl", "3.0.11-1") +
                                         status_entry("vx-tool", "1.0-1") +
                                         status_entry("vx-current", "1.0-1"));
  t.file("root/var/log/dpkg.log", "2026-12-01 09:00:00 install vx-tool:all <none> 1.0-1\n");
  // The lists as an update would have left them: apt itself names the files.
  const std::string o = "-o Dir::Etc=" + root + "/etc/apt -o Dir::State=" + root +
                        "/var/lib/apt -o Dir::Cache=" + root +
                        "/var/cache/apt -o Dir::State::status=" + root +
                        "/var/lib/dpkg/status -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=";
  // apt derives the list file names from the sources, so asking it avoids rebuilding its naming
  // here. The single quotes matter: unquoted, the shell would take $(FILENAME) as a command to
  // run.
  const auto targets =
      sh("apt-get " + o + " indextargets --no-release-info --format '$(FILENAME)'");
  ASSERT_EQ(targets.exit_code, 0) << targets.stderr_bytes;
  // apt prints Label:Version/Suite from these fields, so the first becomes
  // "Debian-Security:12/stable-security" and the second "Velarix Tests:1/stable" in the titles
  // checked below.
  const std::vector<std::pair<std::string, std::string>> releases = {
      {security,
       "Origin: Debian\nLabel: Debian-Security\nSuite: stable-security\nCodename: "
       "bookworm-security\nVersion: 12\n"},
      {plain,
       "Origin: Velarix\nLabel: Velarix Tests\nSuite: stable\nCodename: tests\nVersion: 1\n"},
  };
  int lists = 0;
  for (const auto& [repo, release] : releases) {
    // Run from inside the repository so that the Filename fields are relative to it. /dev/null
    // stands for an empty override file, and stdout is the text of the Packages list.
    const auto r = sh("cd '" + repo + "' && dpkg-scanpackages . /dev/null 2>/dev/null");
    ASSERT_EQ(r.exit_code, 0);
    for (const std::string& list : velarix::tools::output_lines(targets.stdout_bytes)) {
      // apt turns the slashes of the address into underscores, so the list of repo-main ends in
      // "repo-main_._Packages"; this picks the one that belongs to the current repository.
      if (list.find(std::filesystem::path(repo).filename().string() + "_._Packages") ==
          std::string::npos)
        continue;
      // The unnamed stream is destroyed at the end of the statement, so the list is flushed and
      // closed before apt reads it.
      std::ofstream(list) << r.stdout_bytes;
      // "Packages" has eight characters: cutting them from "repo-main_._Packages" leaves
      // "repo-main_._", and the Release file lands beside its list under the name apt looks for.
      std::ofstream(list.substr(0, list.size() - 8) + "Release")
          << release << "Architectures: all\n";
      ++lists;
    }
  }
  // One list for each repository; with none matched, apt would know of no candidates and the later
  // checks would fail for a misleading reason.
  ASSERT_EQ(lists, 2) << targets.stdout_bytes;

  // Every file of the root with its size and modification time, to see that nothing is written.
  auto snapshot = [&root] {
    // Folders are recorded too, with "-" for their size: their modification time changes when an
    // entry is added or removed, so even a temporary file that is gone again leaves a trace.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      const auto when = std::filesystem::last_write_time(e.path()).time_since_epoch().count();
      files.push_back(e.path().string() + " " +
                      (e.is_regular_file() ? std::to_string(e.file_size()) : "-") + " " +
                      std::to_string(when));
    }
    // Directory iteration has no fixed order, so two snapshots compare only once sorted.
    std::sort(files.begin(), files.end());
    return files;
  };
  // Taken after the last file the test itself writes and before the tool runs.
  const auto before = snapshot();

  // The real runner with the file root moved: apt-get truly runs, while each path the tool passes
  // or reads has to lie under the private root.
  Host h = vx_test::real_host();
  h.os_name = "Linux";
  h.fs_root = root;
  const json r = run(h);
  EXPECT_EQ(snapshot(), before);
  ASSERT_EQ(keys(r), RESULT_KEYS) << json_text(r);
  // Only this root's packages: none of the machine's own pending upgrades show.
  EXPECT_EQ(json_text(r["available_updates"]),
            R"x([{"label": "vx-openssl", "title": "Inst vx-openssl [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [all])", "security": true}, )x"
            R"x({"label": "vx-tool", "title": "Inst vx-tool [1.0-1] (2.0-1 Velarix Tests:1/stable [all])", "security": false}])x");
  // Three packages are installed, but vx-current has no newer candidate, and vx-notinstalled is no
  // update at all.
  EXPECT_EQ(r["update_count"], 2);
EXPECT_EQ(r["reboot_required"], false);
EXPECT_EQ(r["raw_message"], "2 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.");
EXPECT_EQ(json_text(r["recent_installs"]),
          R"([{"raw": "2026-12-01 09:00:00 install vx-tool:all <none> 1.0-1"}])");

// A broken status file: apt's own error, nothing else.
t.file("root/var/lib/dpkg/status", "Package vx-tool\nthis is not a status file\n");
// The status file was overwritten after the snapshots were compared, so this change does not
// disturb that check.
const json broken = run(h);
EXPECT_EQ(keys(broken), (std::vector<std::string>{"error", "platform"}));
// The prefix is 32 characters long; what follows is apt's own wording, which may differ between
// versions and is not compared.
EXPECT_EQ(broken["error"].get<std::string>().substr(0, 32), "apt-get failed: exit status 100:");
}

}  // namespace vx_unit_check_updates_linux
