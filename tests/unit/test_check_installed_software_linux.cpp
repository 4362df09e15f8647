/*
 * Checks how the installed-software tool reads Linux packages: dpkg's status file is parsed
 * directly, while rpm, snap and flatpak are asked through their commands. Most tests build a
 * temporary tree, point the host's fs_root at it and script the commands, so the presence of a
 * directory in the tree decides which sources are read. The sources' entries are joined into one
 * list, and a source that breaks adds an _error entry without stopping the others. The last test
 * reads the machine it runs on.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>
#include <sstream>

#include "file_tree.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/support/system_files.hpp"
#include "velarix_agent/tools/check_installed_software/check_installed_software.hpp"

namespace vx_unit_check_installed_software_linux {

using namespace velarix;
using namespace velarix::tools;

namespace {

// Binary mode keeps line ends and non-UTF-8 bytes as they are. A file that cannot be opened gives
// an empty string, so the mistake shows up as a failed expectation later.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VX_FIXTURES_DIR) + "/linux/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// With fs_root set, paths such as /var/lib/dpkg/status are looked up below the temporary tree, so
// the packages of the real machine do not leak into the results.
Host tree_host(const vx_test::TempTree& tree) {
  Host h = fake_host("Linux", {}, "/root", 0);
  h.fs_root = tree.root().string();
  return h;
}

json run_with(Host& h, json params = json::object()) {
  return vx_test::run_tool(CHECK_INSTALLED_SOFTWARE_TOOL, h, std::move(params));
}

RunResult out(const std::string& text, int code = 0) {
  RunResult r;
  r.exit_code = code;
  r.stdout_bytes = text;
  return r;
}

// utimes takes the access time first and the modification time second, and both get the same
// value. The helper returns void because a fatal gtest assertion can only be used in such a
// function.
void set_mtime(const std::string& path, std::time_t when) {
  struct timeval tv[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

}  // namespace

TEST(CheckInstalledLinux, DpkgStatusParsed) {
  auto packages = CheckInstalledSoftwareTool::_parse_dpkg_status(fixture("dpkg/status"));
  // config-files and half-installed packages are not installed; triggers-pending is.
  std::vector<std::string> names;
  for (const auto& p : packages) names.push_back(p.name);
  // The order is that of the status file, not alphabetical.
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "libc6", "zlib1g", "man-db"}));
  EXPECT_EQ(packages[0].version, "5.2.15-2+b8");
  EXPECT_EQ(packages[0].architecture, "amd64");
  EXPECT_EQ(packages[0].maintainer, "Matthias Klose <doko@debian.org>");
  // The fallback of -1 turns a missing size into a plain mismatch. The value is in KiB here and
  // becomes bytes only in the tool's output.
  EXPECT_EQ(packages[0].installed_kib.value_or(-1), 7164);
  // The epoch before the colon is part of the version and is kept.
  EXPECT_EQ(packages[2].version, "1:1.2.13.dfsg-1");

  // Line ends of another system, no final line end, a paragraph without a size.
  auto crlf = CheckInstalledSoftwareTool::_parse_dpkg_status(
      "Package: a\r\nStatus: install ok installed\r\nVersion: 1\r\n\r\nPackage: b\nStatus: hold ok "
      "installed\nInstalled-Size: x");
  // The last word of Status decides: "hold ok installed" is a held package that is present, so it
  // counts. The size "x" is no number, which leaves the size unset but keeps the package.
  ASSERT_EQ(crlf.size(), 2u);
  EXPECT_EQ(crlf[0].version, "1");
  EXPECT_EQ(crlf[1].name, "b");
  EXPECT_FALSE(crlf[1].installed_kib.has_value());
  EXPECT_TRUE(CheckInstalledSoftwareTool::_parse_dpkg_status("").empty());
}

TEST(CheckInstalledLinux, DpkgOfATreeWithDatesAndFilter) {
  vx_test::TempTree tree;
  // Adds a fifth installed package with Latin-1 bytes in its name and maintainer and without a
  // size. The leading line break separates it from the fixture's last paragraph.
  tree.file("var/lib/dpkg/status",
            fixture("dpkg/status") +
                "\nPackage: caf\xe9\nStatus: install ok installed\nMaintainer: J\xf6rg\n"
                "Architecture: all\nVersion: 1\n");
  // The modification time of a package's file list serves as its install date, so it is set to a
  // known value.
  set_mtime(tree.file("var/lib/dpkg/info/bash.list", "/bin/bash\n"), 1700000000);
  set_mtime(tree.file("var/lib/dpkg/info/libc6:amd64.list", "/lib\n"),
            1710000000);  // Multi-Arch: same
  Host h = tree_host(tree);

  json r = run_with(h);
  ASSERT_EQ(r["total_programs"], 5);
  // The size is 7164 KiB times 1024, which is 7335936 bytes. The expected date is computed with
  // local_time_text because the time zone of the machine can move it to another day.
  EXPECT_EQ(
      json_text(r["programs"][0]),
      R"({"name": "bash", "version": "5.2.15-2+b8", "publisher": "Matthias Klose <doko@debian.org>", "install_date": ")" +
          support::local_time_text(1700000000, "%Y-%m-%d") +
          R"(", "source": "dpkg", "architecture": "amd64", "installed_size": 7335936})");
  EXPECT_EQ(r["programs"][1]["install_date"], support::local_time_text(1710000000, "%Y-%m-%d"));
  EXPECT_EQ(r["programs"][2]["install_date"], "");  // no file list
  // EF BF BD is U+FFFD, the replacement character, which stands in for the one byte that could not
  // be decoded.
  EXPECT_EQ(r["programs"][4]["name"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(r["programs"][4]["publisher"],
            "J\xEF\xBF\xBD"
            "rg");
  EXPECT_EQ(r["programs"][4]["installed_size"], nullptr);
  EXPECT_TRUE(fakes_of(h).runner.calls().empty());  // no rpm, snap or flatpak here

  // The filter finds libc6 only, since zlib1g contains "lib" but not "libc".
  EXPECT_EQ(run_with(h, {{"filter_name", "LIBC"}})["total_programs"], 1);
  EXPECT_EQ(run_with(h, {{"filter_name", "lib"}})["total_programs"], 2);  // libc6, zlib1g
  EXPECT_EQ(run_with(h, {{"filter_name", ""}})["total_programs"], 5);

  // An unreadable status database is an error entry, not a failure.
  std::filesystem::remove(tree.path("var/lib/dpkg/status"));
  // A directory in the file's place fails for root too, whereas taking away read permission would
  // not stop root. The message below names the path without the temporary root.
  tree.dir("var/lib/dpkg/status");
  EXPECT_EQ(
      json_text(run_with(h)),
      R"({"total_programs": 1, "programs": [{"_error": "dpkg status: /var/lib/dpkg/status: not a regular file"}]})");
}

TEST(CheckInstalledLinux, RpmSnapAndFlatpakWhereInstalled) {
  vx_test::TempTree tree;
  // Empty directories are enough to switch the three sources on, as their content comes from the
  // scripted commands.
  tree.dir("var/lib/rpm");
  tree.dir("var/lib/snapd");
  tree.dir("var/lib/flatpak");
  Host h = tree_host(tree);
  // The tool starts rpm by the path registered here, while snap and flatpak are started by their
  // bare names.
  h.programs["rpm"] = "/opt/test/rpm";
  auto& runner = fakes_of(h).runner;
  // The database path is the full one inside the tree, because a child process knows nothing of
  // fs_root.
  const std::vector<std::string> rpm = {
      "/opt/test/rpm",          "-qa",  "--dbpath",
      tree.path("var/lib/rpm"), "--qf", CheckInstalledSoftwareTool::RPM_QUERY_FORMAT};
  const std::vector<std::string> snap = {"snap", "list", "--unicode=never", "--color=never"};
  const std::vector<std::string> flatpak = {"flatpak", "list",
                                            "--columns=application,version,origin,arch"};
  // The tab-separated fields are name, version with release, architecture, vendor, install time
  // and size. The text (none) becomes an empty string, and the line without tabs is dropped.
  runner.on(rpm, out("bash\t5.1.8-6.el9\tx86_64\tRed Hat, Inc.\t1700000000\t7738562\n"
                     "gpg-pubkey\t3228467c-613798eb\t(none)\t(none)\t1700000100\t0\n"
                     "broken line\n"));
  // The heading row is skipped, the stars after canonical are removed and a lone dash counts as no
  // publisher.
  runner.on(snap, out("Name    Version   Rev    Tracking       Publisher   Notes\n"
                      "core20  20230801  2015   latest/stable  canonical** base\n"
                      "hello   2.10      42     latest/stable  -           -\n"));
  runner.on(flatpak, out("org.mozilla.firefox\t121.0\tflathub\tx86_64\n\n"));

  json r = run_with(h);
  // Two rpm entries, two snaps and one flatpak make 5. The rpm size is already in bytes and is
  // passed on unchanged, unlike the KiB of dpkg.
  EXPECT_EQ(
      json_text(r),
      R"({"total_programs": 5, "programs": [)"
      R"({"name": "bash", "version": "5.1.8-6.el9", "publisher": "Red Hat, Inc.", "install_date": ")" +
          support::local_time_text(1700000000, "%Y-%m-%d") +
          R"(", "source": "rpm", "architecture": "x86_64", "installed_size": 7738562}, )"
          R"({"name": "gpg-pubkey", "version": "3228467c-613798eb", "publisher": "", "install_date": ")" +
          support::local_time_text(1700000100, "%Y-%m-%d") +
          R"(", "source": "rpm", "architecture": "", "installed_size": 0}, )"
          R"({"name": "core20", "version": "20230801", "publisher": "canonical", "install_date": "", "source": "snap", "architecture": null, "installed_size": null}, )"
          R"({"name": "hello", "version": "2.10", "publisher": "", "install_date": "", "source": "snap", "architecture": null, "installed_size": null}, )"
          R"({"name": "org.mozilla.firefox", "version": "121.0", "publisher": "flathub", "install_date": "", "source": "flatpak", "architecture": "x86_64", "installed_size": null}]})");
  auto calls = runner.calls();
  // The tree has no dpkg status file, and its absence adds neither a call nor an error entry.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, rpm);
  EXPECT_EQ(calls[0].options.timeout, std::chrono::seconds(60));
  EXPECT_EQ(calls[1].argv, snap);
  EXPECT_EQ(calls[2].argv, flatpak);
  EXPECT_EQ(run_with(h, {{"filter_name", "FIRE"}})["total_programs"], 1);

  // Names and vendors that are not UTF-8 (old Latin-1 packages) are kept, replaced.
  runner.on(rpm, out("caf\xe9\t1-1\tnoarch\tJ\xf6rg\t0\t1\n"));
  // The snap and flatpak answers are still registered, so the filter is what leaves the single rpm
  // entry.
  json latin = run_with(h, {{"filter_name", "caf"}});
  ASSERT_EQ(latin["total_programs"], 1);
  EXPECT_EQ(latin["programs"][0]["name"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(latin["programs"][0]["publisher"],
            "J\xEF\xBF\xBD"
            "rg");

  // A program that cannot run is an error entry; a failing listing adds nothing.
  runner.fail(rpm, std::make_exception_ptr(TimeoutError("timed out")));
  runner.on(snap, out("error: cannot communicate with server", 1));
  json f = run_with(h);
  // One entry is the rpm error and the other the flatpak program. Snap ended with status 1 and its
  // message does not appear.
  ASSERT_EQ(f["total_programs"], 2);
  EXPECT_EQ(f["programs"][0], json({{"_error", "rpm failed: timed out"}}));
  EXPECT_EQ(f["programs"][1]["source"], "flatpak");
}

TEST(CheckInstalledLinux, ThisMachinesPackages) {
  // Needs a dpkg-based machine with more than a hundred entries, such as a Debian system.
  json r = CheckInstalledSoftwareTool::_collect_linux(vx_test::real_host(), "");
  ASSERT_GT(r["total_programs"].get<int>(), 100);
  bool libc = false;
  for (const auto& p : r["programs"])
    if (p["name"] == "libc6" && p["source"] == "dpkg") {
      libc = true;
      EXPECT_FALSE(p["version"].get<std::string>().empty());
      // A date in the form YYYY-MM-DD has ten characters, so this shows that a file list was found
      // for libc6.
      EXPECT_EQ(p["install_date"].get<std::string>().size(), 10u);
    }
  EXPECT_TRUE(libc);
}

}  // namespace vx_unit_check_installed_software_linux
