// Kelvo ID: the TOML line rule, the Windows candidate order and the Windows search over
// real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "velarix_agent/inventory/kelvo_id.hpp"
#include "velarix_agent/platform/host.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_inventory_kelvo_id {

namespace fs = std::filesystem;
using namespace velarix::inventory;
using velarix::Host;
using velarix::fake_host;

TEST(TomlIdRule, Lines) {
  struct Case {
    const char* text;
    std::optional<std::string> any;     // inventory lookup: any non-empty text
    std::optional<std::string> digits;  // activation lookup: digits only
  };
  const Case cases[] = {
      {"id_server = 'x.example'\nid = '123456789'\n", "123456789", "123456789"},
      {"id = \"abc\"\n", "abc", std::nullopt},
      {"id = \"abc\"\nid = 77\n", "abc", "77"},
      {"id =\nid = ''\nid = \"\"\nid = 5\n", "5", "5"},
      {"id = \"'42'\"", "42", "42"},
      {"  [options]\n  id=  '987'  \n", "987", "987"},
      {"ids = 1\nidentity = 2\nid\n", std::nullopt, std::nullopt},
      {"ID = 1\n", std::nullopt, std::nullopt},
      {"id = a=b\n", "a=b", std::nullopt},
      {"id = 12 34\n", "12 34", std::nullopt},
      {"x = 1\r\nid = 31\r\n", "31", "31"},
      {"x = 1\rid = 32", "32", "32"},
      {"", std::nullopt, std::nullopt},
      {"id = '\xd9\xa3'\n", "\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_id_from_text(c.text, false), c.any) << c.text;
    EXPECT_EQ(toml_id_from_text(c.text, true), c.digits) << c.text;
  }
}

TEST(KelvoIdCandidates, OrderAndBases) {
  Host both = fake_host("Windows", {{"APPDATA", "A:"}, {"PROGRAMDATA", "P:"}});
  const std::vector<std::string> expected = {
      "A:\\Velarix\\config\\Velarix.toml",   "A:\\Velarix\\config\\RustDesk.toml",
      "P:\\Velarix\\config\\Velarix.toml",   "P:\\Velarix\\config\\RustDesk.toml",
      "A:\\RustDesk\\config\\Velarix.toml",  "A:\\RustDesk\\config\\RustDesk.toml",
      "P:\\RustDesk\\config\\Velarix.toml",  "P:\\RustDesk\\config\\RustDesk.toml",
      "A:\\Velarix\\config\\Velarix2.toml",  "A:\\Velarix\\config\\RustDesk2.toml",
      "A:\\RustDesk\\config\\Velarix2.toml", "A:\\RustDesk\\config\\RustDesk2.toml",
  };
  EXPECT_EQ(_kelvo_id_windows_candidates(both), expected);

  // No APPDATA: no path built on it; no PROGRAMDATA: the default folder.
  EXPECT_EQ(_kelvo_id_windows_candidates(fake_host("Windows")),
            (std::vector<std::string>{"C:\\ProgramData\\Velarix\\config\\Velarix.toml",
                                      "C:\\ProgramData\\Velarix\\config\\RustDesk.toml",
                                      "C:\\ProgramData\\RustDesk\\config\\Velarix.toml",
                                      "C:\\ProgramData\\RustDesk\\config\\RustDesk.toml"}));
  // Set but empty: skipped, with no default.
  auto only_appdata =
      _kelvo_id_windows_candidates(fake_host("Windows", {{"APPDATA", "A:"}, {"PROGRAMDATA", ""}}));
  EXPECT_EQ(only_appdata.size(), 8u);
  EXPECT_TRUE(
      _kelvo_id_windows_candidates(fake_host("Windows", {{"APPDATA", ""}, {"PROGRAMDATA", ""}}))
          .empty());
}

namespace {
struct TempBase {
  fs::path dir = fs::temp_directory_path() / ("vx_kid_" + std::to_string(::getpid()));
  TempBase() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempBase() { fs::remove_all(dir); }
  // On Linux a Windows path joined with "\" is one file name in `dir`.
  std::string base(const char* name) const { return (dir / name).string(); }
  void write(const std::string& path, const std::string& text) const {
    std::ofstream(path, std::ios::binary) << text;
  }
};
}  // namespace

TEST(KelvoIdWindows, SearchOverFiles) {
  TempBase t;
  const std::string A = t.base("appdata"), P = t.base("programdata");
  Host h = fake_host("Windows", {{"APPDATA", A}, {"PROGRAMDATA", P}});
  auto candidates = _kelvo_id_windows_candidates(h);

  // Candidate 4 (PROGRAMDATA\Velarix) comes before candidate 5 (APPDATA\RustDesk).
  t.write(P + "\\Velarix\\config\\RustDesk.toml", "id = '111'\n");
  t.write(A + "\\RustDesk\\config\\Velarix.toml", "id = '222'\n");
  EXPECT_EQ(_get_kelvo_id_windows(h, candidates), "111");

  // A file without an accepted line passes the search on.
  t.write(A + "\\Velarix\\config\\Velarix.toml", "id = ''\nrendezvous_server = 'x'\n");
  EXPECT_EQ(_get_kelvo_id_windows(h, candidates), "111");

  // Second-generation files under PROGRAMDATA are never read.
  fs::remove(P + "\\Velarix\\config\\RustDesk.toml");
  fs::remove(A + "\\RustDesk\\config\\Velarix.toml");
  t.write(P + "\\Velarix\\config\\Velarix2.toml", "id = '333'\n");
  EXPECT_EQ(_get_kelvo_id_windows(h, candidates), std::nullopt);
  t.write(A + "\\RustDesk\\config\\RustDesk2.toml", "id = 'abc'\n");
  EXPECT_EQ(_get_kelvo_id_windows(h, candidates), "abc");

  // Windows files are read in the ANSI code page: "\xff" is a character there ...
  t.write(A + "\\Velarix\\config\\RustDesk.toml", "id = '\xff'\n");
  EXPECT_EQ(_get_kelvo_id_windows(h, candidates), "\xc3\xbf");
  // ... and an existing file that cannot be decoded (0x81 has no character) ends the search.
  t.write(A + "\\Velarix\\config\\RustDesk.toml", "id = '\x81'\n");
  EXPECT_EQ(_get_kelvo_id_windows(h, candidates), std::nullopt);
  fs::remove(A + "\\Velarix\\config\\RustDesk.toml");
  // ... and so does one that cannot be opened (a folder in the file's place).
  fs::create_directory(A + "\\Velarix\\config\\RustDesk.toml");
  EXPECT_EQ(_get_kelvo_id_windows(h, candidates), std::nullopt);
}

}  // namespace vx_unit_inventory_kelvo_id
