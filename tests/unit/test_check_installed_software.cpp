/*
 * Runs the installed-software tool on scripted Windows and macOS hosts and compares the JSON it
 * gives back. A test first registers an answer for an exact argument list on the host's runner,
 * then calls either the whole tool through run_with or a single step such as _collect_macos or
 * _formulae. Registering the same argument list again replaces the answer, so one host can pass
 * through several scenarios in a row. The Homebrew test also creates real files, since file owner
 * and mode bits take part in the decision there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_installed_software/check_installed_software.hpp"

namespace vx_unit_check_installed_software {

using namespace velarix;
using namespace velarix::tools;

namespace {

// The script is one single argument and has to equal the one the tool builds, or the scripted
// answer is not found. Two registry views are read because 32-bit programs on 64-bit Windows
// register below Wow6432Node.
const std::string UNINSTALL =
    "Get-ItemProperty HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*, "
    "HKLM:\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\* | Where-Object { "
    "$_.DisplayName } | Select-Object DisplayName, DisplayVersion, Publisher, InstallDate | Sort-Object "
    "DisplayName | ConvertTo-Json -Depth 2";

// A non-zero code makes a run that printed text and still failed, which the tool has to tell apart
// from a good listing.
RunResult out(const std::string& text, int code = 0) {
  RunResult r;
  r.exit_code = code;
  r.stdout_bytes = text;
  return r;
}

// Goes through the tool's entry point, so parameter checks and the choice of operating system are
// exercised too. The default empty object means that no filter is given.
json run_with(Host& h, json params = json::object()) {
  return vx_test::run_tool(CHECK_INSTALLED_SOFTWARE_TOOL, h, std::move(params));
}

}  // namespace

TEST(CheckInstalledWindows, UninstallViewsAndFilter) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  const std::vector<std::string> argv = {"powershell", "-Command", UNINSTALL};
  // Byte C9 is a capital E acute in Latin-1 and not valid UTF-8 before a D, so the output needs
  // another decoding. The literal is split after \xC9 because the D would otherwise be read as a
  // further hex digit.
  runner.on(argv, out("[{\"DisplayName\": \"7-Zip\", \"DisplayVersion\": \"23.01\", \"Publisher\": \"Igor Pavlov\", "
                      "\"InstallDate\": \"20250101\"},\r\n {\"DisplayName\": \"\xC9" "DITEUR pro\", \"DisplayVersion\": null},"
                      "\r\n {\"DisplayName\": \"7-Zip\", \"Publisher\": \"Igor Pavlov\"}]"));
  // A DisplayVersion that is null stays null, while an absent one becomes an empty string. The two
  // 7-Zip rows both stay, so equal names are not merged, and json_text writes the accented letter
  // as an escape.
  EXPECT_EQ(json_text(run_with(h)),
            R"({"total_programs": 3, "programs": [)"
            R"({"name": "7-Zip", "version": "23.01", "publisher": "Igor Pavlov", "install_date": "20250101"}, )"
            R"({"name": "\u00c9DITEUR pro", "version": null, "publisher": "", "install_date": ""}, )"
            R"({"name": "7-Zip", "version": "", "publisher": "Igor Pavlov", "install_date": ""}]})");
  // The filter ignores case outside ASCII as well: the lower-case accented letter finds the
  // upper-case one.
  EXPECT_EQ(run_with(h, {{"filter_name", "éditeur"}})["total_programs"], 1);
  EXPECT_EQ(run_with(h, {{"filter_name", "ZIP"}})["total_programs"], 2);
  // A null filter counts as no filter, so the three rows come back.
  EXPECT_EQ(run_with(h, {{"filter_name", nullptr}})["total_programs"], 3);
  EXPECT_EQ(runner.calls().back().options.timeout, std::chrono::seconds(30));

  // ConvertTo-Json prints a lone program as a bare object and not as an array of one, so the tool
  // has to accept both shapes.
  runner.on(argv, out(R"({"DisplayName": "Only"})"));
  EXPECT_EQ(run_with(h)["programs"], json::parse(R"([{"name": "Only", "version": "", "publisher": "", "install_date": ""}])"));
  // Two ways to an empty list: the text null, and a status of 1, where the row that was printed is
  // ignored.
  for (const auto& empty : {out("null"), out("[{\"DisplayName\": \"x\"}]", 1)})
  {
    runner.on(argv, empty);
    EXPECT_EQ(json_text(run_with(h)), R"({"total_programs": 0, "programs": []})");
  }
  // The installed-software keys are never all empty: no output at all with status 0 is a
  // failure (Wine's PowerShell stub answers that way), not "nothing installed".
  runner.on(argv, out("\r\n"));
  EXPECT_EQ(run_with(h), json({{"error", "Failed to list installed software: PowerShell printed nothing"}}));
  runner.on(argv, out("{broken"));
  auto r = run_with(h);
  ASSERT_EQ(r.size(), 1u);
  // rfind with position 0 tests for a prefix. The remaining text comes from the JSON parser and is
  // left open.
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to list installed software: ", 0), 0u);
}

TEST(CheckInstalledMacos, ThreeSourcesInOrder) {
  Host h = fake_host("Darwin");
  auto& runner = fakes_of(h).runner;
  // The rows differ in what the publisher is taken from: a non-empty info wins, as for Notes, and
  // an empty or absent one falls back to obtained_from. The last row has no name and is still
  // listed.
  runner.on({"system_profiler", "-json", "SPApplicationsDataType"},
            out(R"({"SPApplicationsDataType": [
                {"_name": "Safari", "version": "17.1", "obtained_from": "apple", "lastModified": "2025-01-02T03:04:05Z", "path": "/Applications/Safari.app"},
                {"_name": "Tool", "info": "", "obtained_from": "identified_developer"},
                {"_name": "Notes", "info": "Notes 4.9, Copyright Apple", "obtained_from": "apple"},
                {"version": "1"}]})"));
  std::string receipts;
  for (int i = 0; i < 250; ++i) receipts += "  com.example.pkg" + std::to_string(i) + "\n" + (i == 3 ? "\n" : "");
  runner.on({"pkgutil", "--pkgs"}, out(receipts));
  // The empty list at the end holds the Homebrew locations to try, so this call reads applications
  // and receipts only.
  json r = CheckInstalledSoftwareTool::_collect_macos(h, "", {});
  ASSERT_EQ(r["total_programs"], 4 + 199);
  EXPECT_EQ(json_text(r["programs"][0]),
            R"({"name": "Safari", "version": "17.1", "publisher": "apple", "install_date": "2025-01-02T03:04:05Z", "path": "/Applications/Safari.app", "source": "applications"})");
  EXPECT_EQ(r["programs"][1]["publisher"], "identified_developer");
  EXPECT_EQ(r["programs"][2]["publisher"], "Notes 4.9, Copyright Apple");
  EXPECT_EQ(json_text(r["programs"][3]),
            R"({"name": "", "version": "1", "publisher": "", "install_date": "", "path": "", "source": "applications"})");
  EXPECT_EQ(json_text(r["programs"][4]),
            R"({"name": "com.example.pkg0", "version": "", "publisher": "Apple installer", "install_date": "", "source": "pkgutil"})");
  // Only the first 200 lines count (the blank one among them): pkg199 is past the cap.
  EXPECT_EQ(r["programs"].back()["name"], "com.example.pkg198");
  EXPECT_EQ(CheckInstalledSoftwareTool::_collect_macos(h, "pkg245", {})["total_programs"], 0);
  // Matches pkg19 itself and pkg190 to pkg198, which makes 1 + 9 = 10.
  EXPECT_EQ(CheckInstalledSoftwareTool::_collect_macos(h, "pkg19", {})["total_programs"], 10);

  // The application listing fails: an error entry, the other sources still read.
  runner.on({"system_profiler", "-json", "SPApplicationsDataType"}, out("not json"));
  runner.on({"pkgutil", "--pkgs"}, out("com.apple.pkg.Safari\n"));
  r = CheckInstalledSoftwareTool::_collect_macos(h, "", {});
  // The error entry is counted like a program: one error plus one receipt gives 2.
  ASSERT_EQ(r["total_programs"], 2);
  EXPECT_EQ(r["programs"][0].begin().key(), "_error");
  EXPECT_EQ(r["programs"][0]["_error"].get<std::string>().rfind("system_profiler failed: ", 0), 0u);
}

TEST(CheckInstalledMacos, FormulaLines) {
  // The first word of a line is the name and the rest is the version, so two installed versions
  // stay together as "3.2.0 3.1.4". Blank lines are dropped, leading blanks and tabs are accepted,
  // and a name without a version is kept.
  auto f = CheckInstalledSoftwareTool::_formulae("openssl@3 3.2.0 3.1.4\n\n  wget\t1.21\nsolo\n", "");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(json_text(f[0]),
            R"({"name": "openssl@3", "version": "3.2.0 3.1.4", "publisher": "Homebrew", "install_date": "", "source": "brew"})");
  EXPECT_EQ(f[1]["version"], "1.21");
  EXPECT_EQ(f[2]["version"], "");
  EXPECT_EQ(CheckInstalledSoftwareTool::_formulae("OpenSSL@3 3.2.0\nwget 1\n", "openssl").size(), 1u);
}

// Homebrew is run only from a file nobody but root can replace; a user's copy is skipped
// and the next location is tried.
TEST(CheckInstalledMacos, HomebrewOwnership) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the test folder and chown the fake brew";
  char tmpl[] = "/tmp/vx-brew-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the template must be a writable array
  // and not a string literal.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // The modes are set with chmod after creation because the umask can take bits away. The script's
  // own text does not matter for the results: the scripted runner answers in its place.
  auto make_brew = [&](const std::string& sub) {
    std::filesystem::create_directories(dir / sub);
    ::chmod((dir / sub).c_str(), 0755);
    const auto p = dir / sub / "brew";
    std::ofstream(p) << "#!/bin/sh\necho 'wget 1.21'\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  const std::string first = make_brew("usr"), second = make_brew("opt");
  Host h = fake_host("Darwin", {}, "/var/root", 0);  // the root daemon
  auto& runner = fakes_of(h).runner;
  // The two locations answer with different package names, so the name in the result tells which
  // one was run.
  runner.on({first, "list", "--versions"}, out("first 1\n"));
  runner.on({second, "list", "--versions"}, out("second 2\n"));
  // Collects afresh on each call, so changes to files and scripted answers between calls take
  // effect. The default in value("source", "") is needed because an error entry has no source key.
  auto formulae = [&] {
    std::vector<std::string> names;
    const json r = CheckInstalledSoftwareTool::_collect_macos(h, "", {first, second});
    for (const auto& p : r["programs"])
      if (p.value("source", "") == "brew") names.push_back(p["name"]);
    return names;
  };
  EXPECT_TRUE(CheckInstalledSoftwareTool::_brew_trusted(first));
  EXPECT_EQ(formulae(), std::vector<std::string>{"first"});  // both trusted: the first only

  ASSERT_EQ(::chown(first.c_str(), 65534, 65534), 0);  // nobody's
  // Forgets the earlier runs of the first location, so that the loop below proves it was not
  // started again.
  runner.clear_calls();
  EXPECT_EQ(formulae(), std::vector<std::string>{"second"});
  for (const auto& c : runner.calls()) EXPECT_NE(c.argv[0], first);
  // An agent run by an ordinary user lists that user's Homebrew: the rule guards root only.
  Host user = fake_host("Darwin", {}, "/Users/ann", 501);
  // This host has a runner of its own, so the answer is registered once more. The file now belongs
  // to 65534 and not to user 501, and is run all the same.
  fakes_of(user).runner.on({first, "list", "--versions"}, out("first 1\n"));
  const json theirs = CheckInstalledSoftwareTool::_collect_macos(user, "", {first, second});
  std::vector<std::string> mine;
  for (const auto& p : theirs["programs"])
    if (p.value("source", "") == "brew") mine.push_back(p["name"]);
  EXPECT_EQ(mine, std::vector<std::string>{"first"}) << json_text(theirs);

  ::chmod(second.c_str(), 0775);  // writable by its group
  // The first location still belongs to 65534, so refusing the second leaves nothing to run.
  EXPECT_EQ(formulae(), std::vector<std::string>{});
  ::chmod(second.c_str(), 0755);
  // A root-owned file in a folder an ordinary user may write.
  ::chmod((dir / "opt").c_str(), 0777);
  // The file's own mode is in order here, but whoever may write to the folder could put another
  // file in its place.
  EXPECT_EQ(formulae(), std::vector<std::string>{});
  // A link to nobody's file.
  ::chmod((dir / "opt").c_str(), 0755);
  std::filesystem::remove(second);
  std::filesystem::create_symlink(first, second);
  // The link lies in a root-owned folder, but the owner of the file it points to decides.
  EXPECT_EQ(formulae(), std::vector<std::string>{});
  // A failing first location moves on to the second.
  std::filesystem::remove(second);
  // The link had to be removed first, or writing here would follow it and change the first
  // location's file.
  make_brew("opt");
  ::chown(first.c_str(), 0, 0);
  runner.on({first, "list", "--versions"}, out("", 1));
  EXPECT_EQ(formulae(), std::vector<std::string>{"second"});
  EXPECT_FALSE(CheckInstalledSoftwareTool::_brew_trusted((dir / "missing").string()));
  std::filesystem::remove_all(dir);
}

TEST(CheckInstalled, OtherSystemsAndParameters) {
  Host h = fake_host("FreeBSD");
  EXPECT_EQ(run_with(h), json({{"error", "This tool does not support FreeBSD"}}));
  Host w = fake_host("Windows");
  // A filter of the wrong type leaves as an exception, whereas an unsupported system is an
  // ordinary result with an error key.
  EXPECT_THROW(run_with(w, {{"filter_name", 5}}), ParameterError);
}

}  // namespace vx_unit_check_installed_software
