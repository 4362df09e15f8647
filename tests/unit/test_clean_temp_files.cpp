/*
 * Checks the temp cleaner in three parts: which folders it picks for each system, what it counts
 * and deletes in a real tree, and whether the tree walk can be kept on one device. The fixture
 * builds a tree with links into a second tree, and that second tree must come through unchanged. A
 * dry run counts files at every depth, while a real run deletes top files one by one and removes
 * sub-folders whole, so the two report different totals for the same tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "file_tree.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/clean_temp_files/clean_temp_files.hpp"

namespace vx_unit_clean_temp_files {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

TEST(CleanTemp, CandidateFoldersPerOs) {
  EXPECT_EQ(CleanTempTool::_candidates(fake_host("Linux")),
            (std::vector<std::string>{"/tmp", "/var/tmp"}));
  // Without the variables the list has fallbacks, repeats one folder and leaves %LOCALAPPDATA%
  // unexpanded. Duplicates are allowed here because the cleaning step drops them.
  EXPECT_EQ(CleanTempTool::_candidates(fake_host("Windows")),
            (std::vector<std::string>{"C:\\Users\\temp", "C:\\Windows\\Temp", "C:\\Windows\\Temp",
                                      "%LOCALAPPDATA%\\Temp"}));
  EXPECT_EQ(CleanTempTool::_candidates(
                fake_host("Windows", {{"TEMP", "T"}, {"TMP", "U"}, {"LOCALAPPDATA", "L"}})),
            (std::vector<std::string>{"T", "U", "C:\\Windows\\Temp", "L\\Temp"}));
  EXPECT_EQ(
      CleanTempTool::_candidates(
          fake_host("Darwin", {{"TMPDIR", "/var/folders/x/T/"}}, "/Users/ann")),
      (std::vector<std::string>{"/tmp", "/private/tmp", "/var/tmp", "/Users/ann/Library/Caches",
                                "/Users/ann/Library/Logs", "/var/folders/x/T/"}));
  // An empty TMPDIR counts as unset: the five fixed folders remain and no empty path is added.
  EXPECT_EQ(CleanTempTool::_candidates(fake_host("Darwin", {{"TMPDIR", ""}}, "/Users/ann")).size(),
            5u);
}

class CleanTempTree : public ::testing::Test {
 protected:
  // The sizes are 1 MiB and 0.5 MiB at the top and twice 0.25 MiB below. There is a link to a
  // file, one to a folder at each of two depths, and one that points nowhere.
  void SetUp() override {
    t.file("top1", std::string(1 << 20, 'a'));
    t.file("top2", std::string(1 << 19, 'b'));
    t.file("sub/mid", std::string(1 << 18, 'c'));
    t.file("sub/deeper/low", std::string(1 << 18, 'd'));
    kept_file = outside.file("precious", "keep me");
    outside.file("dir/also", "keep me too");
    fs::create_symlink(kept_file, t.path("link_to_file"));
    fs::create_symlink(outside.path("dir"), t.path("link_to_dir"));
    fs::create_symlink(outside.path("dir"), t.path("sub/link_to_dir"));
    fs::create_symlink(t.path("nowhere"), t.path("dangling"));
  }
  void expect_outside_untouched() {
    EXPECT_EQ(vx_test::read_text(kept_file), "keep me");
    EXPECT_EQ(vx_test::read_text(outside.path("dir/also")), "keep me too");
  }
  // The root is passed twice with a folder that does not exist between, so each result also shows
  // that duplicates are scanned once and absent folders are left out.
  json clean(const json& params) {
    return CleanTempTool::_clean_temp(params,
                                      {t.root().string(), t.path("absent"), t.root().string()});
  }
  vx_test::TempTree t;
  vx_test::TempTree outside;
  std::string kept_file;
};

TEST_F(CleanTempTree, DryRunCountsEverythingAtEveryDepth) {
  // Top 1.5 MiB, below 0.5 MiB, the link counts with its target's 7 bytes.
  const double total = 2.0;
  // Each of these values must act as a dry run, even 0 and the text "false"; the deleting tests
  // pass the boolean false. The answer repeats the given value unchanged, or true when there was
  // none. As nothing is deleted, one tree serves all the passes.
  for (const json& params :
       {json::object(), json{{"dry_run", true}}, json{{"dry_run", nullptr}}, json{{"dry_run", ""}},
        json{{"dry_run", 0}}, json{{"dry_run", "false"}}}) {
    const json r = clean(params);
    const json dry = params.contains("dry_run") ? params["dry_run"] : json(true);
    EXPECT_EQ(r, json({{"dry_run", dry},
                       {"directories_scanned", {t.root().string()}},
                       {"files_found", 5},
                       {"files_deleted", 0},
                       {"total_size_mb", total},
                       {"space_freed_mb", 0},
                       {"errors", nullptr}}))
        << params.dump();
  }
  EXPECT_TRUE(fs::exists(t.path("sub/deeper/low")));
  expect_outside_untouched();
}

TEST_F(CleanTempTree, RealRunDeletesTopFilesAndFolders) {
  const json r = clean(json{{"dry_run", false}});
  // Deleted one by one: the three top files (the link as a link); the sub-folder goes whole.
  EXPECT_EQ(r["files_found"], 3);
  // The three are top1, top2 and link_to_file, 1 + 0.5 MiB in size. The 0.5 MiB in sub goes too
  // but appears in neither total.
  EXPECT_EQ(r["files_deleted"], 3);
  EXPECT_EQ(r["total_size_mb"], 1.5);
  EXPECT_EQ(r["space_freed_mb"], 1.5);
  EXPECT_EQ(r["errors"], nullptr);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(t.root())) left.push_back(e.path().filename());
  // A directory iterator has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  // The dangling link has no size and is left; so is the link to a folder.
  EXPECT_EQ(left, (std::vector<std::string>{"dangling", "link_to_dir"}));
  expect_outside_untouched();
}

TEST_F(CleanTempTree, UndeletableFilesCountButFreeNothing) {
  // nobody may delete nothing in a folder of root's, except inside its own folder.
  const std::string mine = t.dir("mine");
  // The file is created before the ownership changes. nobody can then empty "mine" but not remove
  // it, because removal needs write access to the parent folder.
  t.file("mine/own", std::string(1 << 20, 'o'));
  ::chown(mine.c_str(), 65534, 65534);
  ::chown(t.path("mine/own").c_str(), 65534, 65534);
  const std::string root = t.root().string();
  const json r = vx_test::as_nobody([&] {
    return CleanTempTool::_clean_temp(json{{"dry_run", false}}, {root});
  });
  // Top files: found, not deleted. sub/ could not be removed, so the walk went on into it and
  // found its two files. mine/own went with its folder's content (not counted).
  EXPECT_EQ(r["files_found"], 5);
  EXPECT_EQ(r["files_deleted"], 0);
  // This is 1.5 MiB at the top plus 0.5 MiB in sub. The 1 MiB of mine/own is missing from the sum,
  // as it was gone before the walk could count it.
  EXPECT_EQ(r["total_size_mb"], 2.0);
  EXPECT_EQ(r["space_freed_mb"], 0.0);
  EXPECT_TRUE(fs::exists(t.path("top1")));
  EXPECT_FALSE(fs::exists(t.path("mine/own")));
  EXPECT_TRUE(fs::exists(t.path("sub/deeper/low")));
  expect_outside_untouched();
}

TEST_F(CleanTempTree, ThroughTheToolOnAWindowsHost) {
  // TEMP and TMP name the same tree, and the remaining candidates do not exist on the machine
  // running the test, so one folder is scanned. The empty parameters make it a dry run.
  Host h = fake_host("Windows", {{"TEMP", t.root().string()}, {"TMP", t.root().string()}});
  const json r = vx_test::run_tool(CLEAN_TEMP_TOOL, h, json::object());
  EXPECT_EQ(r["directories_scanned"], json::array({t.root().string()}));
  EXPECT_EQ(r["files_found"], 5);
}

TEST(WalkTree, StaysOnTheStartDeviceWhenAsked) {
  // /dev/shm is a mount of its own below /dev on Linux: a listing-only walk of /dev shows it.
  struct stat dev {
  }, shm{};
  // A mount point shows itself by a device number that differs from its parent's. Without that
  // difference both walks would behave alike and the test would prove nothing.
  if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
    GTEST_SKIP() << "/dev/shm is not a mount point here";
  // The unrestricted walk comes first and must enter /dev/shm; that gives the restricted walk's
  // result its meaning.
  for (bool same_device : {false, true}) {
    bool entered_shm = false;
    walk::WalkOptions options;
    options.same_device = same_device;
    (void)walk::walk_tree(
        "/dev", options, [&](const std::string& path, const walk::Dir&, std::vector<walk::Entry>&) {
          if (path == "/dev/shm") entered_shm = true;
          return walk::Next::descend;
        });
    EXPECT_EQ(entered_shm, !same_device);
  }
}

}  // namespace vx_unit_clean_temp_files
