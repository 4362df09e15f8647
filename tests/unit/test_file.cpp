// The file layer's own rules (config.json's reading and writing through it: test_config*).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "file_tree.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "tests/support/temp_dir.hpp"

namespace vx_unit_file {

namespace fs = std::filesystem;
using namespace velarix;

namespace {

using vx_test::TempDir;

// F_GETFD fails for a number that is not open, so -1 reads as closed. Numbers are reused, so the
// answer holds only while nothing else has opened a file since the close.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Reads back through plain streams, not the file layer, so a check on written bytes does not lean
// on the code being tested. A file that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(File, DescriptorHasOneOwnerAndClosesOnce) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    file::Descriptor a(raw);
    // The number itself passes from a to b. If a still held it, both destructors would close the
    // same number.
    file::Descriptor b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    file::Descriptor c;
    // Move assignment is tried on an empty target. Neither emptied object may have closed the
    // number, so it must still be open here, with c as its one owner.
    c = std::move(b);
    EXPECT_FALSE(b.valid());
    EXPECT_TRUE(is_open(raw));
    // The result converts to true on an error, so EXPECT_FALSE means success, here and for the
    // other calls in these tests that return an error.
    EXPECT_FALSE(c.close());
    EXPECT_FALSE(c.valid());
    EXPECT_FALSE(is_open(raw));
    EXPECT_FALSE(c.close());  // closing again is a no-op, not a second close
  }
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  { EXPECT_EQ(file::Descriptor(kept).release(), kept); }
  // The temporary descriptor died at the end of its statement. After release() its destructor must
  // leave the number alone, so the test closes it by hand.
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(File, CappedReadsHoldTheCapWhateverTheSizeSays) {
  TempDir t;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it. The
  // ten bytes are therefore in the file before the first read.
  std::ofstream(t.path / "ten") << "0123456789";
  using S = file::ReadResult::Status;
  struct Case {
    fs::path path;
    std::size_t cap;
    S status;
  };
  // The cap is inclusive: ten bytes pass with a cap of 10 and fail with 9. A folder gets its own
  // status, apart from a path that cannot be opened.
  const Case cases[] = {
      {t.path / "ten", 10, S::ok},
      {t.path / "ten", 9, S::too_large},
      {t.path / "missing", 10, S::failed},
      {t.path, 10, S::not_regular},
      // /proc files report a size of 0: only reading finds out how long they are
      {"/proc/self/status", 16, S::too_large},
      {"/proc/self/status", 1 << 20, S::ok},
  };
  for (const auto& c : cases) {
    auto r = file::read_capped(c.path, c.cap);
    EXPECT_EQ(r.status, c.status) << c.path << " cap " << c.cap;
    // A refused or failed read hands back no partial data, so a caller cannot mistake the first
    // bytes for the whole file.
    if (r.status != S::ok) {
      EXPECT_TRUE(r.data.empty()) << c.path;
    }
  }
  EXPECT_EQ(file::read_capped(t.path / "ten", 10).data, "0123456789");
  EXPECT_EQ(file::read_capped(t.path / "missing", 10).error, std::errc::no_such_file_or_directory);
}

TEST(File, AtomicWriteReplacesOrLeavesNothingBehind) {
  TempDir t;
  const fs::path target = t.path / "settings.json";
  ASSERT_FALSE(file::write_file_atomic(target, "first"));
  ASSERT_FALSE(file::write_file_atomic(target, "second"));
  EXPECT_EQ(read(target), "second");
  // Masking with perms::all leaves out bits that are not permissions. The result must be exactly
  // 0600, also after an earlier file was replaced.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A folder in the way: the rename fails, the temporary file goes, the folder stays.
  const fs::path blocked = t.path / "blocked";
  fs::create_directory(blocked);
  // Something inside the folder means it could not be cleared out of the way by a plain remove of
  // an empty directory.
  fs::create_directory(blocked / "inside");
  auto ec = file::write_file_atomic(blocked, "data");
  EXPECT_TRUE(ec);
  EXPECT_TRUE(fs::is_directory(blocked));
  // The iterator does not descend, so the inner folder is not counted. A temporary file left
  // beside the target would make this 3.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), {}), 2);  // settings.json, blocked
  // Missing parent folders are reported, not created.
  EXPECT_EQ(file::write_file_atomic(t.path / "no" / "such" / "f", "x"),
            std::errc::no_such_file_or_directory);
}

TEST(File, AppendGoesToTheEndEvenAfterAnotherWriter) {
  TempDir t;
  const fs::path log = t.path / "a.log";
  std::error_code ec;
  auto first = file::open_append(log, ec);
  ASSERT_FALSE(ec);
  // Both descriptors are opened while the file is empty. With a private offset of 0, the second
  // would write "two" over "one"; appending has to find the end at each write.
  auto second = file::open_append(log, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(file::size_of(first), 0u);
  EXPECT_FALSE(file::write_all(first.get(), "one\n"));
  EXPECT_FALSE(file::write_all(second.get(), "two\n"));
  EXPECT_FALSE(file::write_all(first.get(), "three\n"));
  EXPECT_EQ(read(log), "one\ntwo\nthree\n");
  // 4 + 4 + 6 bytes: the size is that of the file, not of the 4 bytes written through this
  // descriptor.
  EXPECT_EQ(file::size_of(second), 14u);
  auto none = file::open_append(t.path / "no" / "a.log", ec);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  // No size at all is told apart from a size of 0, which the new file gave above.
  EXPECT_EQ(file::size_of(none), std::nullopt);
}

TEST(File, ExistsTellsWhatIsNotThereFromWhatCannotBeTold) {
  TempDir t;
  t.write("f", "x");
  fs::create_directories(t.path / "d");
  fs::create_symlink(t.path / "f", t.path / "to-f");
  fs::create_symlink(t.path / "gone", t.path / "dangling");
  // An empty error means the question was answered, even with no. A path that runs through a
  // regular file counts as not there. The path with a NUL is refused, since a C call would stop at
  // the NUL and find "f".
  struct Case {
    std::string path;
    bool found;
    std::error_code error;
  } cases[] = {
      {(t.path / "f").string(), true, {}},
      {(t.path / "d").string(), true, {}},
      {(t.path / "to-f").string(), true, {}},       // a final link is followed
      {(t.path / "dangling").string(), false, {}},  // ... to nothing: nothing is there
      {(t.path / "absent").string(), false, {}},
      {(t.path / "f" / "below-a-file").string(), false, {}},
      {(t.path / "f").string() + std::string(1, '\0') + "x", false,
       std::make_error_code(std::errc::invalid_argument)},
  };
  for (const Case& c : cases) {
    std::error_code ec = std::make_error_code(std::errc::io_error);  // cleared on an answer
    EXPECT_EQ(file::exists(c.path, ec), c.found) << c.path;
    // Two error codes are equal only if their categories match too, so an answer must leave the
    // default code. Comparisons with std::errc go by meaning instead.
    EXPECT_EQ(ec, c.error) << c.path;
    EXPECT_EQ(file::exists(c.path), c.found) << c.path;
  }

  // A folder on the way that cannot be searched: not an answer, but a failure.
  ::chmod(t.path.c_str(), 0755);
  fs::create_directories(t.path / "locked");
  t.write("locked/inside", "x");
  ::chmod((t.path / "locked").c_str(), 0700);
  const std::string inside = (t.path / "locked" / "inside").string();
  // The lambda checks nothing itself: it returns what it saw as JSON, and the comparison is made
  // afterwards.
  const velarix::json seen = vx_test::as_nobody([&] {
    std::error_code ec;
    const bool found = file::exists(inside, ec);
    return velarix::json{{"found", found},
                         {"denied", ec == std::errc::permission_denied},
                         {"plain", file::exists(inside)}};
  });
  // "found" is false just as for an absent file; only the error code shows that the folder could
  // not be searched. The overload without a code loses that difference.
  EXPECT_EQ(seen, (velarix::json{{"found", false}, {"denied", true}, {"plain", false}}));
}

TEST(File, RenameReplaceTakesTheNewNameOverAnOldFile) {
  TempDir t;
  t.write("new", "new");
  t.write("old", "old");
  EXPECT_FALSE(file::rename_replace(t.path / "new", t.path / "old"));
  EXPECT_EQ(read(t.path / "old"), "new");
  EXPECT_FALSE(fs::exists(t.path / "new"));
  EXPECT_EQ(file::rename_replace(t.path / "new", t.path / "old"),
            std::errc::no_such_file_or_directory);
  // A rename whose source is gone must leave the existing target as it was.
  EXPECT_EQ(read(t.path / "old"), "new");
}

TEST(File, ListFolderFollowsOnlyAFinalLink) {
  TempDir t;
  t.write("d/a", "x");
  fs::create_directories(t.path / "d" / "sub");
  // This link leads to a regular file, yet the listing must call it a symlink: links among the
  // entries are not followed.
  fs::create_symlink(t.path / "d" / "a", t.path / "d" / "link");
  fs::create_symlink(t.path / "d", t.path / "to-d");
  std::error_code ec;
  for (const char* dir : {"d", "to-d"}) {
    std::map<std::string, walk::Kind> kinds;
    // The map makes the comparison independent of the order in which the folder is read. An extra
    // entry such as "." would still show.
    for (const walk::Entry& e : walk::list_folder(t.path / dir, ec)) kinds[e.name] = e.kind;
    EXPECT_FALSE(ec) << dir;
    EXPECT_EQ(kinds, (std::map<std::string, walk::Kind>{{"a", walk::Kind::file},
                                                        {"link", walk::Kind::symlink},
                                                        {"sub", walk::Kind::directory}}))
        << dir;
  }
  // An empty list alone could also be an empty folder, so the error code has to tell why nothing
  // came back.
  EXPECT_TRUE(walk::list_folder(t.path / "d" / "a", ec).empty());
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_TRUE(walk::list_folder(t.path / "absent", ec).empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(File, PermissionErrors) {
  EXPECT_TRUE(file::is_permission_error(std::make_error_code(std::errc::permission_denied)));
  EXPECT_TRUE(file::is_permission_error(std::make_error_code(std::errc::operation_not_permitted)));
  EXPECT_FALSE(file::is_permission_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  // A default error code means no error and must not count as a refusal.
  EXPECT_FALSE(file::is_permission_error({}));
}

}  // namespace vx_unit_file
