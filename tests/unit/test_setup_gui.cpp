// The activation lookup: where it looks, in which order, and what it accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "velarix_agent/logging.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/setup_gui.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_setup_gui {

namespace fs = std::filesystem;
using velarix::Host;
using velarix::fake_host;

namespace {

// Each test gets a fresh temporary tree and removes it afterwards. exe_dir is install/bin, two
// levels below root, because the executable lookup also tries the parent of the folder it is
// given: install/velarix.exe therefore still lies inside the tree that TearDown deletes.
class ActivationLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx_lookup_XXXXXX";
    // mkdtemp writes the final name over the X's, which is why tmpl is a writable array and root
    // is set only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    exe_dir = root / "install" / "bin";
    fs::create_directories(exe_dir);
  }
  void TearDown() override {
    // With the error_code overload, a failed removal is reported in ec instead of being thrown out
    // of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Windows paths are joined with "\": on this system each names one file in `root`.
  std::string appdata() const { return (root / "AppData").string(); }
  std::string programdata() const { return (root / "ProgramData").string(); }
  Host windows(bool with_programdata = true) const {
    std::map<std::string, std::string> env{{"APPDATA", appdata()}};
    if (with_programdata) env["PROGRAMDATA"] = programdata();
    return fake_host("Windows", env);
  }
  // The temporary stream closes at the end of its statement, so the text is on disk and the file
  // no longer open for writing before the mode is set. Scripts need that: Linux refuses to execute
  // a file that is still open for writing.
  static void write(const fs::path& p, const std::string& text, unsigned mode = 0644) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms(mode));
  }
  fs::path root, exe_dir;
};

TEST_F(ActivationLookup, SixteenConfigCandidatesInOrder) {
  const std::string a = appdata(), p = programdata();
  std::vector<std::string> expected;
  // Two base folders, two application folders and four file names give 16 paths, the file name
  // changing fastest. Index 4 is thus the first RustDesk folder path under APPDATA, and index 8
  // the first path under PROGRAMDATA.
  for (const auto& base : {a, p})
    for (const char* app : {"Velarix", "RustDesk"})
      for (const char* f : {"Velarix.toml", "RustDesk.toml", "Velarix2.toml", "RustDesk2.toml"})
        expected.push_back(base + "\\" + app + "\\config\\" + f);
  EXPECT_EQ(velarix::_kelvo_id_config_candidates(windows()), expected);

  // APPDATA unset: nothing is built on it; PROGRAMDATA unset: its default; set but empty:
  // skipped.
  auto only_default = velarix::_kelvo_id_config_candidates(fake_host("Windows", {}));
  // One base folder is left, so 1 x 2 x 4 = 8. The assertion must stop the test on a shorter list,
  // since elements 0 and 7 are read next.
  ASSERT_EQ(only_default.size(), 8u);
  EXPECT_EQ(only_default[0], "C:\\ProgramData\\Velarix\\config\\Velarix.toml");
  EXPECT_EQ(only_default[7], "C:\\ProgramData\\RustDesk\\config\\RustDesk2.toml");
  EXPECT_TRUE(velarix::_kelvo_id_config_candidates(
                  fake_host("Windows", {{"APPDATA", ""}, {"PROGRAMDATA", ""}}))
                  .empty());
}

TEST_F(ActivationLookup, ConfigFilesFirstAllDigitIdWins) {
  struct File {
    std::string base, rest, text;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::optional<std::string> id;
  };
  const std::string a = appdata(), p = programdata();
  // In the third case Velarix.toml holds no usable id: id_server and ids are different keys, '' is
  // empty and "abc" has no digits. The search goes on to RustDesk.toml, where the spaces, the
  // carriage return and both layers of quotes around 444 are dropped.
  const Case cases[] = {
      {"APPDATA folders come before PROGRAMDATA ones",
       {{p, "\\Velarix\\config\\RustDesk.toml", "id = '111'\n"},
        {a, "\\RustDesk\\config\\Velarix.toml", "id = '222'\n"}},
       "222"},
      {"second-generation file under PROGRAMDATA",
       {{p, "\\Velarix\\config\\Velarix2.toml", "[options]\nid = \"333\"\n"}},
       "333"},
      {"other keys, empty and non-digit values are passed over, across files",
       {{a, "\\Velarix\\config\\Velarix.toml", "id_server = '9'\nid = ''\nid = \"abc\"\nids = 8\n"},
        {a, "\\Velarix\\config\\RustDesk.toml", "  id =   \"'444'\"  \r\n"}},
       "444"},
      {"an unreadable candidate is passed over",
       {{a, "\\Velarix\\config\\Velarix.toml", ""},  // made a folder below
        {p, "\\RustDesk\\config\\RustDesk2.toml", "id=555"}},
       "555"},
      {"no all-digit id anywhere", {{a, "\\Velarix\\config\\Velarix.toml", "id = 'x1'\n"}},
       std::nullopt},
      // Decoded in the ANSI code page of the host it is given (0xE9 is not UTF-8).
      {"a Windows file is read as Windows-1252",
       {{a, "\\Velarix\\config\\Velarix.toml", "# caf\xe9\nid = '888'\n"}},
       "888"},
  };
  for (const auto& c : cases) {
    for (const auto& f : c.files) {
      // Empty text marks a path to create as a folder: it exists, but cannot be read as a file. No
      // parent has to be made, because the whole path is one name inside root.
      if (f.text.empty())
        fs::create_directory(f.base + f.rest);
      else
        write(f.base + f.rest, f.text);
    }
    EXPECT_EQ(velarix::_get_kelvo_id_from_config(windows()), c.id) << c.name;
    // No velarix.exe exists in this tree, so the full lookup has to reach the same answer through
    // the config files.
    EXPECT_EQ(velarix::get_kelvo_id(windows(), exe_dir), c.id) << c.name;
    // The same files are ignored on a Linux host even with APPDATA set: the config step depends on
    // the host's system, not on which variables exist.
    EXPECT_EQ(velarix::_get_kelvo_id_from_config(fake_host("Linux", {{"APPDATA", a}})),
              std::nullopt)
        << c.name;
    // Each case must leave root empty, or an id from an earlier case could answer a later one.
    // remove_all also covers the case that made a folder.
    for (const auto& f : c.files) fs::remove_all(f.base + f.rest);
  }
}

// Candidates are added from the lowest rank to the highest, so each new file has to win over the
// one already there. The one under PROGRAMFILES is found first, then loses to the one in the
// parent of exe_dir.
TEST_F(ActivationLookup, ExecutableCandidatesInOrder) {
  const std::string pf = (root / "PF").string();
  Host h = fake_host("Linux", {{"PROGRAMFILES", pf}});
  EXPECT_EQ(velarix::_find_velarix_exe(h, exe_dir), std::nullopt);
  write(pf + "\\Velarix\\velarix.exe", "");
  EXPECT_EQ(velarix::_find_velarix_exe(h, exe_dir), fs::path(pf + "\\Velarix\\velarix.exe"));
  write(root / "install" / "velarix.exe", "");
  EXPECT_EQ(velarix::_find_velarix_exe(h, exe_dir), root / "install" / "velarix.exe");
  // The built-in Windows locations are not paths on this system: never looked up in the
  // current folder.
  fs::remove(root / "install" / "velarix.exe");
  // The current folder belongs to the whole process, so it is put back at the end. The check in
  // between is an EXPECT, which lets the restoring line run even when it fails.
  const auto cwd = fs::current_path();
  fs::current_path(root);
  write("C:\\Program Files\\Velarix\\velarix.exe", "");
  EXPECT_EQ(velarix::_find_velarix_exe(fake_host("Windows", {}), exe_dir), std::nullopt);
  fs::current_path(cwd);
}

// Adds what the executable step needs: a runner that starts real processes, and a debug log
// written to a file under root so that the failure message can be read back.
class ExecutableStep : public ActivationLookup {
 protected:
  void SetUp() override {
    // The base class goes first because it creates root, which becomes the log directory below.
    ActivationLookup::SetUp();
    velarix::logging::reset_for_tests();
    velarix::logging::Options o;
    o.level = velarix::logging::DEBUG;
    o.console = false;
    o.directory = root;
    velarix::logging::setup_logging(o);
  }
  void TearDown() override {
    // Logging is reset before the base class deletes the folder that holds the log file.
    velarix::logging::reset_for_tests();
    ActivationLookup::TearDown();
  }
  Host real(Host h) const {
    h.runner = velarix::make_process_runner();
    return h;
  }
  // Gives an empty string when there is no log file, so a search for a message then fails instead
  // of throwing.
  std::string log_text() const {
    std::ifstream in(root / "agent.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path exe() const { return root / "install" / "velarix.exe"; }
};

// The script exits with 9 unless its first argument is --get-id, so getting the digits also proves
// which argument was passed. Its status 3 is ignored and the spaces around the number are
// stripped.
TEST_F(ExecutableStep, PrintedDigitsAreTheIdWhateverTheExitStatus) {
  write(exe(), "#!/bin/sh\n[ \"$1\" = --get-id ] || exit 9\necho '  123456789 '\nexit 3\n", 0755);
  EXPECT_EQ(velarix::get_kelvo_id(real(fake_host("Linux")), exe_dir), "123456789");
}

// "ID: 123" contains digits but is not made of digits alone, so it is refused. The Linux host then
// has no config step and gives nothing, while the Windows host goes on to the file with 777.
TEST_F(ExecutableStep, OtherOutputFallsBackToTheConfigFiles) {
  write(exe(), "#!/bin/sh\necho 'ID: 123'\n", 0755);
  EXPECT_EQ(velarix::get_kelvo_id(real(fake_host("Linux")), exe_dir), std::nullopt);
  write(appdata() + "\\Velarix\\config\\Velarix.toml", "id = 777\n");
  EXPECT_EQ(velarix::get_kelvo_id(real(windows()), exe_dir), "777");
  // A file that cannot be started: the same fallback, with the debug line.
  write(exe(), "not a program", 0644);
  // Mode 0644 has no execute permission, so the start itself fails.
  EXPECT_EQ(velarix::get_kelvo_id(real(windows()), exe_dir), "777");
  EXPECT_NE(log_text().find("[DEBUG] velarix-agent: Failed to get ID from exe: "),
            std::string::npos)
      << log_text();
}

TEST_F(ExecutableStep, AHangingExecutableIsGivenUpAfterTenSeconds) {
  write(exe(), "#!/bin/sh\nsleep 30\necho 1\n", 0755);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velarix::get_kelvo_id(real(fake_host("Linux")), exe_dir), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves a second of slack below the ten-second limit. The upper one stays under
  // the script's 30-second sleep, so it also catches a runner that waits for the sleep process,
  // which inherits the script's output.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_NE(log_text().find("Failed to get ID from exe: "), std::string::npos) << log_text();
}

}  // namespace

}  // namespace vx_unit_setup_gui
