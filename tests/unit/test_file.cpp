// The file layer's own rules (config.json's reading and writing through it: test_config*).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velarix_agent/platform/file.hpp"
#include "tests/support/temp_dir.hpp"

namespace vx_unit_file {

namespace fs = std::filesystem;
using namespace velarix;

namespace {

using vx_test::TempDir;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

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
    file::Descriptor b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    file::Descriptor c;
    c = std::move(b);
    EXPECT_FALSE(b.valid());
    EXPECT_TRUE(is_open(raw));
    EXPECT_FALSE(c.close());
    EXPECT_FALSE(c.valid());
    EXPECT_FALSE(is_open(raw));
    EXPECT_FALSE(c.close());  // closing again is a no-op, not a second close
  }
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  { EXPECT_EQ(file::Descriptor(kept).release(), kept); }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(File, CappedReadsHoldTheCapWhateverTheSizeSays) {
  TempDir t;
  std::ofstream(t.path / "ten") << "0123456789";
  using S = file::ReadResult::Status;
  struct Case {
    fs::path path;
    std::size_t cap;
    S status;
  };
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
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A folder in the way: the rename fails, the temporary file goes, the folder stays.
  const fs::path blocked = t.path / "blocked";
  fs::create_directory(blocked);
  fs::create_directory(blocked / "inside");
  auto ec = file::write_file_atomic(blocked, "data");
  EXPECT_TRUE(ec);
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), {}), 2);  // settings.json, blocked
  EXPECT_EQ(file::write_file_atomic(t.path / "no" / "such" / "f", "x"),
            std::errc::no_such_file_or_directory);
}

TEST(File, AppendGoesToTheEndEvenAfterAnotherWriter) {
  TempDir t;
  const fs::path log = t.path / "a.log";
  std::error_code ec;
  auto first = file::open_append(log, ec);
  ASSERT_FALSE(ec);
  auto second = file::open_append(log, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(file::size_of(first), 0u);
  EXPECT_FALSE(file::write_all(first.get(), "one\n"));
  EXPECT_FALSE(file::write_all(second.get(), "two\n"));
  EXPECT_FALSE(file::write_all(first.get(), "three\n"));
  EXPECT_EQ(read(log), "one\ntwo\nthree\n");
  EXPECT_EQ(file::size_of(second), 14u);
  auto none = file::open_append(t.path / "no" / "a.log", ec);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(file::size_of(none), std::nullopt);
}

TEST(File, PermissionErrors) {
  EXPECT_TRUE(file::is_permission_error(std::make_error_code(std::errc::permission_denied)));
  EXPECT_TRUE(file::is_permission_error(std::make_error_code(std::errc::operation_not_permitted)));
  EXPECT_FALSE(file::is_permission_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_FALSE(file::is_permission_error({}));
}

}  // namespace vx_unit_file
