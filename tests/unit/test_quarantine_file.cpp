/*
 * Moves files into a quarantine folder through QuarantineFileTool and checks the returned json,
 * the moved file, its .meta side file and, on failure, that the source is still there and the
 * store holds no leftovers. A fake Host gives the system name, environment, home, clock and node
 * name, while the files are real ones in temporary trees. The store folder is passed in as an
 * argument, except in the registry test, where the tool picks it from the host. Permission and
 * write failures are produced under as_nobody, in some tests with a file size limit set first.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "file_tree.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tool_support.hpp"
#include "velarix_agent/tools/file_paths.hpp"
#include "velarix_agent/tools/quarantine_file/quarantine_file.hpp"

namespace vx_unit_quarantine_file {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

// 2025-01-31 14:03:22 local time.
std::time_t quarter_past() {
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 are January 2025. tm_isdst = -1 lets
  // mktime work out daylight saving; the result is a local time, so the stamp 20250131_140322
  // holds in any time zone.
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 22;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The clock is fixed, so the tests can spell out whole file names and side files; node is the
// hostname written there.
Host linux_host() {
  Host h = fake_host("Linux");
  // A quarter of a second past: the side file's time has a fraction.
  fakes_of(h).clock.wall =
      std::chrono::system_clock::from_time_t(quarter_past()) + std::chrono::microseconds(250000);
  fakes_of(h).facility.os.node = "box-1";
  return h;
}

json quarantine(const Host& h, const std::string& path, const std::string& store) {
  return QuarantineFileTool::_quarantine(h, json{{"file_path", path}}, store);
}

using vx_test::names_in;

}  // namespace

TEST(QuarantinePaths, NormalisedThenExpandedPerOs) {
  Host win =
      fake_host("Windows", {{"USERPROFILE", "C:\\Users\\a"}, {"APPDATA", "C:\\Users\\a\\AppData"}});
  Host posix = fake_host("Linux", {{"HOME", "/home/test"}, {"DROP", "/srv/drop"}}, "/home/test");
  // Dots are resolved before variables and ~ are expanded: "$DROP/../x" loses $DROP to ".." and
  // gives "x", not "/srv/x". Unknown variables and accounts stay as written, and on Windows so
  // does a variable in single quotes. ".." cannot climb above a drive or share root:
  // "C:\a\..\..\b" ends as "C:\b".
  struct Case {
    const Host* host;
    std::string in, out;
  } cases[] = {
      {&win, "C:/Users/a//Downloads/./x.exe", "C:\\Users\\a\\Downloads\\x.exe"},
      {&win, "%USERPROFILE%\\Downloads\\x.exe", "C:\\Users\\a\\Downloads\\x.exe"},
      {&win, "~/Downloads/x.exe", "C:\\Users\\a\\Downloads\\x.exe"},
      {&win, "%NOPE%\\x.exe", "%NOPE%\\x.exe"},
      {&win, "${APPDATA}\\$APPDATA\\'$APPDATA'",
       "C:\\Users\\a\\AppData\\C:\\Users\\a\\AppData\\'$APPDATA'"},
      {&win, "C:\\a\\..\\..\\b", "C:\\b"},
      {&win, "\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
      {&posix, "~/Downloads/x.sh", "/home/test/Downloads/x.sh"},
      {&posix, "~/../x", "x"},
      {&posix, "$DROP/../x", "x"},
      {&posix, "${DROP}//a/./b", "/srv/drop/a/b"},
      {&posix, "$NOPE/a", "$NOPE/a"},
      {&posix, "~root/x", "/root/x"},
      {&posix, "~no-such-user-vx/x", "~no-such-user-vx/x"},
      {&posix, "/../a/b/../c/", "/a/c"},
      {&posix, "//a//b", "//a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QuarantineFileTool::_expand_path(*c.host, c.in), c.out) << c.in;
}

TEST(QuarantinePaths, SafeNameKeepsLettersOfAnyScriptAndLength) {
  EXPECT_EQ(paths::safe_name("Q3 report.pdf.exe"), "Q3_report.pdf.exe");
  EXPECT_EQ(paths::safe_name("\xc3\x89t\xc3\xa9.txt"), "\xc3\x89t\xc3\xa9.txt");  // "Été.txt"
  // Each refused character becomes one underscore and runs are not merged: the three characters ")
  // [" before x give three.
  EXPECT_EQ(paths::safe_name("a (1) [x] \"q\" 'y'.sh"), "a__1___x___q___y_.sh");
  EXPECT_EQ(paths::safe_name("new\nline\\x"), "new_line_x");
}

TEST(QuarantineStore, FolderPerOsAndAccount) {
  EXPECT_EQ(QuarantineFileTool::_store_dir(fake_host("Windows", {{"ProgramData", "D:\\PD"}})),
            "D:\\PD\\Velarix\\quarantine");
  EXPECT_EQ(QuarantineFileTool::_store_dir(fake_host("Windows")),
            "C:\\ProgramData\\Velarix\\quarantine");
  // On Darwin user id 0 gets the system-wide folder, and an ordinary account gets one in its own
  // home.
  EXPECT_EQ(QuarantineFileTool::_store_dir(fake_host("Darwin", {}, "/Users/ann", 0)),
            "/Library/Application Support/Velarix/quarantine");
  EXPECT_EQ(QuarantineFileTool::_store_dir(fake_host("Darwin", {}, "/Users/ann", 501)),
            "/Users/ann/Library/Application Support/Velarix/quarantine");
  EXPECT_EQ(QuarantineFileTool::_store_dir(fake_host("Linux")), "/var/lib/velarix/quarantine");
}

TEST(Quarantine, MovesTheFileAndWritesFourLines) {
  vx_test::TempTree t;
  // 2048 bytes make the 2.0 in file_size_kb. The uncommon mode 0751 set next shows that the move
  // keeps permissions, since a newly created file would hardly have it.
  const std::string src = t.file("in/Q3 report.pdf.exe", std::string(2048, 'a'));
  ::chmod(src.c_str(), 0751);
  const std::string store = t.path("store/q");  // created with its parent
  Host h = linux_host();
  const json r = quarantine(h, src, store);
  const std::string qpath = store + "/20250131_140322_Q3_report.pdf.exe.quarantined";
  EXPECT_EQ(r, json({{"quarantined", true},
                     {"original_path", src},
                     {"quarantine_path", qpath},
                     {"file_size_kb", 2.0}}));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(vx_test::read_text(qpath), std::string(2048, 'a'));
  struct stat st {};
  ASSERT_EQ(::stat(qpath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  EXPECT_EQ(vx_test::read_text(qpath + ".meta"), "original_path=" + src +
                                                     "\nquarantined_at=2025-01-31T14:03:22.250000\n"
                                                     "size_bytes=2048\nhostname=box-1\n");
}

TEST(Quarantine, WindowsSideFileEndsLinesWithCrLfAndWholeSecondsHaveNoFraction) {
  Host h = fake_host("Windows");
  fakes_of(h).clock.set_seconds(1767225600);
  fakes_of(h).facility.os.node = "PC";
  std::tm tm{};
  std::time_t t = 1767225600;
  // The expected text is made with the machine's own time zone, so the test does not depend on
  // where it runs.
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  EXPECT_EQ(QuarantineFileTool::_side_file(h, "C:\\Users\\a\\x.exe", when, 7),
            std::string("original_path=C:\\Users\\a\\x.exe\r\nquarantined_at=") + when +
                "\r\nsize_bytes=7\r\nhostname=PC\r\n");
  // The Windows branch reports the normalised path, before touching anything.
  EXPECT_EQ(
      QuarantineFileTool::_quarantine(h, json{{"file_path", "C:/Users/a//Downloads/./x.exe"}},
                                      "/nonexistent-store"),
      json({{"error", "File not found: C:\\Users\\a\\Downloads\\x.exe"}, {"quarantined", false}}));
}

TEST(Quarantine, HostileNameCannotAddLinesToTheSideFile) {
  vx_test::TempTree t;
  const std::string src = t.file("evil\nsize_bytes=1\\r\rx", "abc");
  Host h = linux_host();
  const json r = quarantine(h, src, t.path("store"));
  ASSERT_EQ(r["quarantined"], true) << r.dump();
  const std::string meta = vx_test::read_text(r["quarantine_path"].get<std::string>() + ".meta");
  // One newline for each of the four fields; a raw one from the name would make a fifth and could
  // pass for a size_bytes line.
  EXPECT_EQ(std::count(meta.begin(), meta.end(), '\n'), 4);
  EXPECT_EQ(meta.find('\r'), std::string::npos);
  // Newline and carriage return are written as \n and \r, and a backslash is doubled, so a
  // backslash followed by r in the name stays distinct from a real carriage return.
  EXPECT_EQ(meta.substr(0, meta.find('\n')),
            "original_path=" + t.path("") + "evil\\nsize_bytes=1\\\\r\\rx");
  EXPECT_EQ(fs::path(r["quarantine_path"].get<std::string>()).filename(),
            "20250131_140322_evil_size_bytes_1_r_x.quarantined");
}

TEST(Quarantine, RefusalsLeaveEverythingInPlace) {
  vx_test::TempTree t;
  const std::string store = t.path("store");
  const std::string dir = t.dir("folder");
  const std::string target = t.file("target.txt", "keep");
  const std::string link = t.path("link.txt");
  fs::create_symlink(target, link);
  const std::string fifo = t.path("fifo");
  // Opening a FIFO for reading normally waits for a writer, so it has to be refused by its type
  // and not by trying to read it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  Host h = linux_host();
  auto failed = [](const std::string& e) { return json{{"error", e}, {"quarantined", false}}; };
  EXPECT_EQ(QuarantineFileTool::_quarantine(h, json::object(), store),
            failed("file_path is required"));
  EXPECT_EQ(QuarantineFileTool::_quarantine(h, json{{"file_path", nullptr}}, store),
            failed("file_path is required"));
  EXPECT_EQ(quarantine(h, "", store), failed("file_path is required"));
  EXPECT_EQ(quarantine(h, t.path("absent"), store), failed("File not found: " + t.path("absent")));
  EXPECT_EQ(quarantine(h, dir, store), failed("Path is not a file: " + dir));
  EXPECT_EQ(quarantine(h, fifo, store), failed("Path is not a file: " + fifo));
  // A link is not quarantined in place of its target, nor the target through it.
  EXPECT_EQ(quarantine(h, link, store), failed("Path is not a file: " + link));
  // System calls stop at the NUL and would act on "a", a different path, so this is refused with
  // its own message.
  EXPECT_EQ(quarantine(h, std::string("a\0b", 3), store), failed("Path contains a NUL character"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(vx_test::read_text(target), "keep");
  EXPECT_TRUE(names_in(store).empty());
}

TEST(Quarantine, SameSecondSameNameGetsTheNextNameAndNothingIsOverwritten) {
  vx_test::TempTree t;
  const std::string store = t.dir("store");
  Host h = linux_host();
  const std::string first = quarantine(h, t.file("a/x.sh", "one"), store)["quarantine_path"];
  const std::string second = quarantine(h, t.file("b/x.sh", "two"), store)["quarantine_path"];
  // A side file left without its file still holds its name.
  std::ofstream(store + "/20250131_140322-3_x.sh.quarantined.meta") << "stray";
  const json third = quarantine(h, t.file("c/x.sh", "three"), store);
  EXPECT_EQ(first, store + "/20250131_140322_x.sh.quarantined");
  EXPECT_EQ(second, store + "/20250131_140322-2_x.sh.quarantined");
  // -2 is taken by the second file and -3 by the stray side file, so the third gets -4. Taking -3
  // would have overwritten the stray.
  EXPECT_EQ(third["quarantine_path"], store + "/20250131_140322-4_x.sh.quarantined");
  EXPECT_EQ(vx_test::read_text(first), "one");
  EXPECT_EQ(vx_test::read_text(second), "two");
  EXPECT_EQ(vx_test::read_text(store + "/20250131_140322-3_x.sh.quarantined.meta"), "stray");
  EXPECT_NE(vx_test::read_text(first + ".meta").find("original_path=" + t.path("a/x.sh") + "\n"),
            std::string::npos);
  // Three files with three side files, plus the stray one.
  EXPECT_EQ(names_in(store).size(), 7u);
}

TEST(Quarantine, AcrossVolumesCopiesThenRemovesTheSource) {
  // A rename cannot cross file systems (EXDEV), so source and store on different devices force a
  // copy followed by a delete. The device numbers are compared below because /dev/shm need not be
  // separate.
  vx_test::TempTree shm("/dev/shm");
  vx_test::TempTree disk;
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(shm.root().c_str(), &a), 0);
  ASSERT_EQ(::stat(disk.root().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is not a volume of its own here";
  std::string content(3 << 20, '\0');
  // Steps through all 256 byte values before it repeats, NUL and line ends included, so a copy
  // that treated the data as text would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string src = shm.file("big.bin", content);
  ::chmod(src.c_str(), 0640);
  // A time in the past: a copy gets the current time unless it is set on purpose, so the check on
  // st_mtim below shows it is carried over.
  struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, src.c_str(), old, 0);
  Host h = linux_host();
  const json r = quarantine(h, src, disk.path("store"));
  ASSERT_EQ(r["quarantined"], true) << r.dump();
  const std::string q = r["quarantine_path"];
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(vx_test::read_text(q), content);
  struct stat st {};
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  // 3 << 20 bytes / 1024 = 3072.
  EXPECT_EQ(r["file_size_kb"], 3072.0);
}

TEST(Quarantine, PermissionRefusalsAsNobody) {
  vx_test::TempTree t;
  Host h = linux_host();
  // A file nobody may read.
  const std::string secret = t.file("secret", "s");
  ::chmod(secret.c_str(), 0600);
  // A file nobody may read but not move (its folder is root's).
  const std::string pinned = t.file("ro/pinned", "p");
  ::chmod(pinned.c_str(), 0644);
  ::chmod(t.path("ro").c_str(), 0755);
  // A store folder nobody may write.
  const std::string store = t.dir("store");
  ::chmod(store.c_str(), 0777);
  // Mode 0755 lets the account nobody look into the parent but not create q in it.
  const std::string locked_parent = t.dir("locked");
  ::chmod(locked_parent.c_str(), 0755);
  const std::string locked_store = locked_parent + "/q";

  // The three runs are refused at different points: reading the source, creating the store, and
  // taking the file out of its folder. The last two use a readable file, so the first refusal
  // cannot hide the later ones.
  auto r = vx_test::as_nobody([&] { return quarantine(h, secret, store); });
  EXPECT_EQ(r, json({{"error", "File is locked or in use: " + secret}, {"quarantined", false}}));
  r = vx_test::as_nobody([&] { return quarantine(h, pinned, locked_store); });
  EXPECT_EQ(
      r, json({{"error", "Cannot create quarantine dir: " + locked_store + " (permission denied)"},
               {"quarantined", false}}));
  r = vx_test::as_nobody([&] { return quarantine(h, pinned, store); });
  EXPECT_EQ(r, json({{"error", "Permission denied. Cannot move " + pinned +
                                   ". Try running as administrator."},
                     {"quarantined", false}}));
  EXPECT_EQ(vx_test::read_text(pinned), "p");
  EXPECT_TRUE(names_in(store).empty());
}

TEST(Quarantine, CrossVolumeRefusalAsNobodyLeavesNoCopy) {
  vx_test::TempTree shm("/dev/shm");
  vx_test::TempTree disk;
  // The file is readable and the store writable, so a copy could be made; taking the source out of
  // its folder is what fails. A copy left behind would put the file in both places.
  const std::string pinned = shm.file("ro/pinned", "p");
  ::chmod(pinned.c_str(), 0644);
  const std::string store = disk.dir("store");
  ::chmod(store.c_str(), 0777);
  Host h = linux_host();
  const json r = vx_test::as_nobody([&] { return quarantine(h, pinned, store); });
  EXPECT_EQ(r["error"],
            "Permission denied. Cannot move " + pinned + ". Try running as administrator.");
  EXPECT_EQ(vx_test::read_text(pinned), "p");
  EXPECT_TRUE(names_in(store).empty());
}

// Moving the file into the store is possible here, so the failure comes after it; the tool must
// then undo the move and return the file to its old name.
TEST(Quarantine, SideFileFailurePutsTheFileBack) {
  vx_test::TempTree t;
  const std::string src = t.file("in/x.sh", "payload");
  ::chmod(t.path("in").c_str(), 0777);
  ::chmod(src.c_str(), 0666);
  const std::string store = t.dir("store");
  ::chmod(store.c_str(), 0777);
  Host h = linux_host();
  // A file size limit of a few bytes makes the side file's write fail (EFBIG).
  const json r = vx_test::as_nobody([&] { return quarantine(h, src, store); },
                                    [] {
                                      ::signal(SIGXFSZ, SIG_IGN);
                                      // SIGXFSZ ends the process by default; ignored, the write
                                      // returns EFBIG instead. The 7 byte payload fits in 8 bytes,
                                      // but "original_path=" alone is 14, so the side file cannot
                                      // be written whole.
                                      struct rlimit lim {
                                        8, 8
                                      };
                                      ::setrlimit(RLIMIT_FSIZE, &lim);
                                    });
  EXPECT_EQ(r["quarantined"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("OS error moving file: ", 0), 0u) << r.dump();
  EXPECT_EQ(vx_test::read_text(src), "payload");
  EXPECT_TRUE(names_in(store).empty());
}

TEST(Quarantine, ThroughTheRegistryOnTheWorkerPool) {
  // Darwin as an ordinary user: the store lies in the account's home, here a temp tree.
  vx_test::TempTree t;
  Host h = fake_host("Darwin", {}, t.root(), 501);
  fakes_of(h).facility.os.node = "mac";
  const std::string src = t.file("Downloads/x.sh", "#!/bin/sh\n");
  vx_test::LogCapture log;
  // No store is passed, so the host decides: user id 501 and home t.root() lead to the Library
  // folder below, and ~ in the argument expands to the same home.
  const json r =
      vx_test::run_wrapped(h, "quarantine_file", json{{"file_path", "~/Downloads/x.sh"}});
  ASSERT_EQ(r["quarantined"], true) << r.dump();
  EXPECT_EQ(r["original_path"], src);
  const std::string store = t.path("Library/Application Support/Velarix/quarantine");
  EXPECT_EQ(fs::path(r["quarantine_path"].get<std::string>()).parent_path(), store);
  EXPECT_NE(log.text().find("File quarantined: " + src + " -> "), std::string::npos);
}

TEST(Quarantine, FailedCopyAcrossVolumesLeavesNoPartialCopy) {
  vx_test::TempTree shm("/dev/shm");
  vx_test::TempTree disk;
  const std::string src = shm.file("in/big.bin", std::string(1 << 16, 'b'));
  ::chmod(shm.path("in").c_str(), 0777);
  ::chmod(src.c_str(), 0666);
  const std::string store = disk.dir("store");
  ::chmod(store.c_str(), 0777);
  Host h = linux_host();
  // The copy hits a file size limit part way (EFBIG).
  const json r = vx_test::as_nobody([&] { return quarantine(h, src, store); },
                                    [] {
                                      ::signal(SIGXFSZ, SIG_IGN);
                                      // The source has 65536 bytes, so a copy stops at this limit
                                      // after a sixteenth of it.
                                      struct rlimit lim {
                                        4096, 4096
                                      };
                                      ::setrlimit(RLIMIT_FSIZE, &lim);
                                    });
  EXPECT_EQ(r["quarantined"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("OS error moving file: ", 0), 0u) << r.dump();
  // The source may be removed only after a complete copy, and the partial file must be gone from
  // the store.
  EXPECT_EQ(vx_test::read_text(src), std::string(1 << 16, 'b'));
  EXPECT_TRUE(names_in(store).empty());
}

}  // namespace vx_unit_quarantine_file
