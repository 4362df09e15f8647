/*
 * Runs the folder queries and the matching std::filesystem calls on the same paths of a temporary
 * tree, and compares both answers and exception texts. std_text turns a call into its failure
 * text, empty on success, so the two outcomes compare alike. Path resolution is checked apart,
 * through error codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "velarix_agent/platform/path_queries.hpp"

namespace vx_unit_path_queries {

namespace fs = std::filesystem;
using namespace velarix;

// The text std::filesystem throws for `call`, or "" when it throws nothing.
template <typename Call>
std::string std_text(Call call) {
  try {
    call();
  } catch (const fs::filesystem_error& e) {
    return e.what();
  }
  return "";
}

// The tools' results carry these texts to the server: the answers and the failures are
// std::filesystem's own.
TEST(PathQueries, FolderTestsAndListingsAnswerAndFailAsStdFilesystem) {
  vx_test::TempDir dir;
  dir.write("folder/a.plist", "a");
  dir.write("folder/b", "b");
  dir.write("file", "x");
  fs::create_directory_symlink(dir.path / "folder", dir.path / "link");
  // A link to itself cannot be resolved, so fs::exists throws for it, while for a missing path it
  // just answers false.
  fs::create_symlink(dir.path / "loop", dir.path / "loop");

  for (const char* name : {"folder", "link", "file", "missing", "file/below", "loop"}) {
    const fs::path p = dir.path / name;
    const std::string want = std_text([&] { (void)(fs::exists(p) && fs::is_directory(p)); });
    const std::string got = std_text([&] { (void)file::is_folder(p); });
    EXPECT_EQ(got, want) << name;
    // With a failure expected, calling is_folder here unwrapped would throw out of the test.
    if (want.empty()) {
      EXPECT_EQ(file::is_folder(p), fs::exists(p) && fs::is_directory(p)) << name;
    }
  }
  // Makes sure the loop case really fails, as two empty texts would also compare equal above.
  EXPECT_NE(std_text([&] { (void)file::is_folder(dir.path / "loop"); }), "");

  for (const char* name : {"file", "missing", "loop"}) {
    const fs::path p = dir.path / name;
    const std::string want = std_text([&] { (void)fs::directory_iterator(p); });
    ASSERT_NE(want, "") << name;
    EXPECT_EQ(std_text([&] { (void)file::list_folder(p); }), want) << name;
  }

  for (const char* name : {"folder", "link"}) {
    std::vector<std::string> names;
    for (const auto& e : file::list_folder(dir.path / name)) names.push_back(e.name);
    // Directory order is unspecified.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.plist", "b"})) << name;
  }
}

TEST(PathQueries, RealPathResolvesLinksAndDots) {
  vx_test::TempDir dir;
  dir.write("real/bin/brew", "#!/bin/sh\n");
  fs::create_directory_symlink(dir.path / "real", dir.path / "via");
  std::error_code ec;
  // The temporary folder may itself lie behind a link, so the expected path starts from its
  // resolved form.
  const fs::path canonical_root = fs::canonical(dir.path);
  EXPECT_EQ(file::real_path(dir.path / "via" / "bin" / ".." / "bin" / "brew", ec),
            canonical_root / "real" / "bin" / "brew");
  EXPECT_FALSE(ec);
  EXPECT_TRUE(file::real_path(dir.path / "via" / "missing", ec).empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  // Drops the error of the missing path, so the last check speaks for absolute_path alone.
  ec.clear();
  EXPECT_EQ(file::absolute_path("relative/name", ec), fs::current_path() / "relative/name");
  EXPECT_FALSE(ec);
}

}  // namespace vx_unit_path_queries
