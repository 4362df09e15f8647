#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velarix_agent/platform/children.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace vx_unit_walk {

using namespace velarix;
namespace fs = std::filesystem;

namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// root/a/b1/b2/.../bN, with a sibling root/a/c; returns the path of bN.
std::string chain(const fs::path& root, int depth) {
  fs::path p = root / "a";
  fs::create_directories(p / "c");
  for (int i = 1; i <= depth; ++i) p /= "b" + std::to_string(i);
  fs::create_directories(p);
  return p.string();
}

}  // namespace

TEST(Walk, DeepTreeKeepsFewFoldersOpenAndVisitsEveryFolderOnce) {
  vx_test::TempDir t;
  const std::string deepest = chain(t.path, 300);
  const std::size_t before = open_descriptors();
  std::size_t most = 0;
  std::vector<std::string> seen;
  std::vector<walk::WalkFailure> failures;
  walk::WalkOptions options;
  options.failures = &failures;
  const auto ec = walk::walk_tree(
      t.path, options, [&](const std::string& path, const walk::Dir&, std::vector<walk::Entry>&) {
        seen.push_back(path);
        most = std::max(most, open_descriptors());
        return walk::Next::descend;
      });
  EXPECT_FALSE(ec);
  EXPECT_TRUE(failures.empty());
  ASSERT_EQ(seen.size(), 303u);  // root, a, c, b1..b300
  EXPECT_EQ(std::count(seen.begin(), seen.end(), deepest), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), (t.path / "a" / "c").string()), 1);
  // The start, the window of open folders, a listing's own descriptor and the count's.
  EXPECT_LE(most, before + walk::MAX_OPEN_FOLDERS + 3);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Walk, AFolderMovedWhileClosedIsFoundAgainFromTheStartNotThroughItsNewParent) {
  vx_test::TempDir t;
  const int depth = 60;
  chain(t.path, depth);
  // Siblings beside the first ten links of the chain: whichever of them the listings put
  // after the chain are entered on the way back, through the reopened folders.
  fs::path eleventh = t.path / "a";
  for (int i = 1; i <= 11; ++i) {
    eleventh /= "b" + std::to_string(i);
    if (i <= 10) fs::create_directories(eleventh / "s");
  }
  std::vector<std::string> seen;
  std::vector<walk::WalkFailure> failures;
  walk::WalkOptions options;
  options.failures = &failures;
  bool moved = false;
  walk::walk_tree(t.path, options,
                  [&](const std::string& path, const walk::Dir&, std::vector<walk::Entry>&) {
                    seen.push_back(path);
                    // Deep down, with b10 long closed, b11 goes elsewhere: its ".." is no
                    // longer b10.
                    if (!moved && path.size() > eleventh.string().size() + 150) {
                      fs::rename(eleventh, t.path / "elsewhere");
                      moved = true;
                    }
                    return walk::Next::descend;
                  });
  ASSERT_TRUE(moved);
  EXPECT_TRUE(failures.empty());
  // Every folder once, the sibling of b1 too, and nothing under the new name.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(depth + 3 + 10));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), (t.path / "a" / "c").string()), 1);
  for (const std::string& s : seen) EXPECT_EQ(s.find("elsewhere"), std::string::npos) << s;
}

TEST(Walk, RemoveTreeRemovesADeepChainWithFewDescriptors) {
  vx_test::TempDir t;
  chain(t.path, 500);
  vx_test::TempDir keep;
  fs::create_directories(t.path / "a" / "b1" / "file-dir");
  std::ofstream(t.path / "a" / "b1" / "f") << "x";
  fs::create_symlink(keep.path, t.path / "a" / "b1" / "link");  // removed as a link only
  std::ofstream(keep.path / "kept") << "k";
  std::error_code ec;
  walk::Dir root = walk::Dir::open(t.path, false, ec);
  ASSERT_FALSE(ec);
  auto st = root.status(ec);
  ASSERT_TRUE(st);
  const std::size_t before = open_descriptors();
  root.remove_tree("a", st->dev);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(fs::exists(t.path / "a"));
  EXPECT_TRUE(fs::exists(keep.path / "kept"));
}

}  // namespace vx_unit_walk

namespace vx_unit_walk {

// A copy under way when the agent stops gives up (nobody would hear of what it finished);
// a fresh start copies again. Both ways of copying, and nothing is left at the name.
TEST(Walk, CopiesStartedAfterTheStopAreCancelledAndLeaveNoName) {
  vx_test::TempDir t;
  fs::create_directories(t.path / "from");
  fs::create_directories(t.path / "to");
  {
    FILE* f = fopen((t.path / "from" / "x").c_str(), "wb");
    ASSERT_TRUE(f);
    fputs("content", f);
    fclose(f);
  }
  std::error_code ec;
  const walk::Dir from = walk::Dir::open(t.path / "from", false, ec);
  ASSERT_FALSE(ec);
  const walk::Dir to = walk::Dir::open(t.path / "to", false, ec);
  ASSERT_FALSE(ec);
  const file::Descriptor source = from.open_file("x", ec);
  ASSERT_FALSE(ec);
  kill_all_children();
  EXPECT_EQ(to.copy_in(source, "a"), std::errc::operation_canceled);
  std::error_code unnamed_ec;
  EXPECT_FALSE(to.copy_unnamed(source, unnamed_ec).valid());
  EXPECT_EQ(unnamed_ec, std::errc::operation_canceled);
  reset_children_for_tests();
  EXPECT_TRUE(fs::is_empty(t.path / "to"));
  EXPECT_FALSE(to.copy_in(source, "b"));
  EXPECT_EQ(fs::file_size(t.path / "to" / "b"), 7u);
}

}  // namespace vx_unit_walk
