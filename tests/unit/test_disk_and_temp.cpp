/*
 * Checks the disk-usage and temp-cleaning tools on real folders and links built for the purpose,
 * with a fake host supplying the operating system, environment and partition figures. Requests go
 * in as JSON parameters, through the tool or straight into its static methods, and the JSON that
 * comes back is compared with figures worked out from the file sizes. Links point into a second
 * tree, so a tool that followed one would give itself away by a wrong size or a lost file. The
 * permission tests prepare their folders first and run the tool as nobody afterwards. The last
 * test walks the real /dev.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "file_tree.hpp"
#include "tool_support.hpp"
#include "tests/support/fakes.hpp"
#include "velarix_agent/tools/check_disk/check_disk.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/clean_temp/clean_temp.hpp"

namespace vx_unit_disk_and_temp {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

// A new tool object serves each request, so nothing held in one can carry over to the next call of
// the same test.
json disk(const Host& h, const json& params) {
  CheckDiskTool t;
  return vx_test::run_tool(t, h, params);
}

// ftruncate sets the length without writing data, so even a file of 100 MiB takes hardly any disk
// space. The return type must stay void for the ASSERT macros; a failed one leaves this helper but
// not the calling test.
void sparse(const std::string& path, off_t size) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Keeps the order of the items, so comparing the result with a list of names checks the ranking
// too.
std::vector<std::string> item_names(const json& items) {
  std::vector<std::string> out;
  for (const json& i : items) out.push_back(fs::path(i["path"].get<std::string>()).filename());
  return out;
}

}  // namespace

TEST(CheckDisk, PartitionsWithoutAScan) {
  Host h = fake_host("Linux");
  auto& f = fakes_of(h).facility;
  f.partitions = {{"/dev/vda", "/", "ext4", "rw"}, {"/dev/vdb", "/gone", "xfs", "rw"},
                  {"/dev/vdc", "/data", "xfs", "rw"}};
  // Bytes are divided by 2^30 and rounded to two places: 270549811200 becomes 251.97. Free space
  // has to be reported as given, not calculated: 251.97 - 28.52 would be 223.45, not the expected
  // 67.17.
  f.usage["/"] = {270549811200, 30618636288, 72126644224, 29.8};
  f.usage["/data"] = {1073741824, 268435456, 805306368, 25.0};  // "/gone" raises ENOENT
  const json r = disk(h, json::object());
  EXPECT_EQ(r, json::parse(R"({"partitions": [
      {"device": "/dev/vda", "mountpoint": "/", "fstype": "ext4", "total_gb": 251.97,
       "used_gb": 28.52, "free_gb": 67.17, "percent": 29.8},
      {"device": "/dev/vdc", "mountpoint": "/data", "fstype": "xfs", "total_gb": 1.0,
       "used_gb": 0.25, "free_gb": 0.75, "percent": 25.0}]})"));
  // One member means the partitions alone: a path that does not exist adds neither a list of items
  // nor an error.
  EXPECT_EQ(disk(h, json{{"scan_path", "/no/such/path"}}).size(), 1u);
  EXPECT_EQ(disk(h, json{{"scan_path", ""}}).size(), 1u);
  // A failing partition list fails the request.
  f.failures["disk_partitions"] = std::make_exception_ptr(std::runtime_error("mtab"));
  // The exception leaves the tool and becomes an error reply in the wrapped run, its text kept
  // behind a fixed prefix.
  EXPECT_EQ(vx_test::run_wrapped(h, "check_disk_usage")["error"], "Tool execution failed: mtab");
}

TEST(CheckDisk, LargestDirectEntries) {
  vx_test::TempTree t;
  vx_test::TempTree outside;
  sparse(t.path("big.iso"), 30 << 20);
  // A folder counts with the files directly inside it: 5 + 1 = 6 MiB, which ranks it second behind
  // the 30 MiB file.
  sparse(t.path("dir_direct/a"), 5 << 20);
  sparse(t.path("dir_direct/b"), 1 << 20);
  sparse(t.path("dir_nested/deep/x"), 10 << 20);  // only deeper: 0.0
  // Larger than everything in the scanned tree, so a link that was followed would show up at the
  // top of the list.
  sparse(outside.path("huge"), 100 << 20);
  fs::create_symlink(outside.path("huge"), t.path("link_to_huge"));
  fs::create_symlink(outside.root(), t.path("link_to_dir"));
  fs::create_symlink(outside.path("huge"), t.path("dir_direct/link"));  // not counted
  for (int i = 0; i < 4; ++i) sparse(t.path("small" + std::to_string(i)), (i + 1) << 10);
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0644), 0);

  Host h = fake_host("Linux");
  json r = disk(h, json{{"scan_path", t.root().string()}});
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this also holds the JSON type to keeping members in
  // the order of insertion.
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"partitions", "scanned_path", "largest_items"}));
  EXPECT_EQ(r["scanned_path"], t.root().string());
  const json& items = r["largest_items"];
  // The ISO file, two folders and four small files. The links and the fifo are left out
  // altogether, not listed with a size of zero.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0], json({{"path", t.path("big.iso")}, {"type", "file"}, {"size_mb", 30.0}}));
  EXPECT_EQ(items[1], json({{"path", t.path("dir_direct")}, {"type", "directory"}, {"size_mb", 6.0}}));
  EXPECT_EQ(items[2]["size_mb"], 0.0);  // small4: 4 KiB rounds to 0.0, as does dir_nested
  EXPECT_EQ(items[6]["size_mb"], 0.0);
  auto names = item_names(items);
  EXPECT_NE(std::find(names.begin(), names.end(), "dir_nested"), names.end());
  for (const char* gone : {"link_to_huge", "link_to_dir", "fifo"})
    EXPECT_EQ(std::find(names.begin(), names.end(), gone), names.end()) << gone;

  EXPECT_EQ(item_names(disk(h, json{{"scan_path", t.root().string()}, {"top_n", 2}})["largest_items"]),
            (std::vector<std::string>{"big.iso", "dir_direct"}));
  // A negative limit gives an empty list, while null below falls back to a default that leaves
  // room for all seven entries.
  EXPECT_EQ(disk(h, json{{"scan_path", t.root().string()}, {"top_n", -3}})["largest_items"], json::array());
  EXPECT_EQ(disk(h, json{{"scan_path", t.root().string()}, {"top_n", nullptr}})["largest_items"].size(), 7u);
  // The largest signed 64-bit number: the limit has to be cut to the number of entries without
  // overflowing on the way.
  EXPECT_EQ(disk(h, json{{"scan_path", t.root().string()}, {"top_n", 9223372036854775807LL}})["largest_items"].size(), 7u);

  // A file as the scan path: it exists but cannot be listed.
  r = disk(h, json{{"scan_path", t.path("big.iso")}});
  EXPECT_EQ(r["scan_error"], "Cannot access " + t.path("big.iso"));
  EXPECT_EQ(r["largest_items"], json::array());
  EXPECT_EQ(r["scanned_path"], t.path("big.iso"));
}

TEST(CheckDisk, UnreadableEntriesAreSkippedWhole) {
  vx_test::TempTree t;
  sparse(t.path("open/a"), 2 << 20);
  sparse(t.path("closed/a"), 3 << 20);
  ::chmod(t.path("closed").c_str(), 0);
  const std::string root = t.root().string();
  // Permission bits do not stop root, so the folder with mode 0 is closed only when the call runs
  // as nobody. It must be missing from the list, not present with 0.0.
  json r = vx_test::as_nobody([&] { return *CheckDiskTool::_largest_items(root, 20); });
  EXPECT_EQ(item_names(r), (std::vector<std::string>{"open"}));
  ::chmod(root.c_str(), 0700);
  // Mode 0700 now shuts nobody out of the top folder itself. The method then returns no value,
  // which differs from an empty list; the lambda turns it into a string so that both outcomes
  // travel as JSON.
  r = vx_test::as_nobody([&] {
    auto items = CheckDiskTool::_largest_items(root, 20);
    return items ? *items : json("unlistable");
  });
  EXPECT_EQ(r, "unlistable");
}

TEST(CleanTemp, CandidateFoldersPerOs) {
  EXPECT_EQ(CleanTempTool::_candidates(fake_host("Linux")),
            (std::vector<std::string>{"/tmp", "/var/tmp"}));
  // Unset variables fall back to fixed paths, and LOCALAPPDATA stays unexpanded in its path. The
  // repeated folder shows that duplicates are not removed at this stage.
  EXPECT_EQ(CleanTempTool::_candidates(fake_host("Windows")),
            (std::vector<std::string>{"C:\\Users\\temp", "C:\\Windows\\Temp", "C:\\Windows\\Temp",
                                      "%LOCALAPPDATA%\\Temp"}));
  EXPECT_EQ(CleanTempTool::_candidates(fake_host("Windows", {{"TEMP", "T"}, {"TMP", "U"},
                                                             {"LOCALAPPDATA", "L"}})),
            (std::vector<std::string>{"T", "U", "C:\\Windows\\Temp", "L\\Temp"}));
  EXPECT_EQ(CleanTempTool::_candidates(fake_host("Darwin", {{"TMPDIR", "/var/folders/x/T/"}}, "/Users/ann")),
            (std::vector<std::string>{"/tmp", "/private/tmp", "/var/tmp", "/Users/ann/Library/Caches",
                                      "/Users/ann/Library/Logs", "/var/folders/x/T/"}));
  EXPECT_EQ(CleanTempTool::_candidates(fake_host("Darwin", {{"TMPDIR", ""}}, "/Users/ann")).size(), 5u);
}

// Gives each test a tree with 1.5 MiB in two top files and 0.5 MiB in two files below sub. Its
// links lead to a file and a folder in the second tree, and one leads nowhere. After a run,
// expect_outside_untouched shows whether deletion stayed on the links themselves.
class CleanTempTree : public ::testing::Test {
 protected:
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
  json clean(const json& params) {
    // The root is named twice with a missing folder in between: the results must list it once,
    // count its files once and report no error for the missing one.
    return CleanTempTool::_clean_temp(params, {t.root().string(), t.path("absent"), t.root().string()});
  }
  vx_test::TempTree t;
  vx_test::TempTree outside;
  std::string kept_file;
};

TEST_F(CleanTempTree, DryRunCountsEverythingAtEveryDepth) {
  // Top 1.5 MiB, below 0.5 MiB, the link counts with its target's 7 bytes.
  const double total = 2.0;
  // Deletion needs a real JSON false. Null, 0 and the string "false" all leave the run dry, and
  // the value is echoed back as it was sent.
  for (const json& params : {json::object(), json{{"dry_run", true}}, json{{"dry_run", nullptr}},
                             json{{"dry_run", ""}}, json{{"dry_run", 0}}, json{{"dry_run", "false"}}}) {
    const json r = clean(params);
    const json dry = params.contains("dry_run") ? params["dry_run"] : json(true);
    EXPECT_EQ(r, json({{"dry_run", dry}, {"directories_scanned", {t.root().string()}},
                       {"files_found", 5}, {"files_deleted", 0}, {"total_size_mb", total},
                       {"space_freed_mb", 0}, {"errors", nullptr}}))
        << params.dump();
  }
  EXPECT_TRUE(fs::exists(t.path("sub/deeper/low")));
  expect_outside_untouched();
}

TEST_F(CleanTempTree, RealRunDeletesTopFilesAndFolders) {
  const json r = clean(json{{"dry_run", false}});
  // Deleted one by one: the three top files (the link as a link); the sub-folder goes whole.
  EXPECT_EQ(r["files_found"], 3);
  EXPECT_EQ(r["files_deleted"], 3);
  // 1 + 0.5 MiB from the top files; the link's 7 bytes vanish in rounding. The 0.5 MiB removed
  // with sub is not included, neither here nor in the space freed.
  EXPECT_EQ(r["total_size_mb"], 1.5);
  EXPECT_EQ(r["space_freed_mb"], 1.5);
  EXPECT_EQ(r["errors"], nullptr);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(t.root())) left.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  // The dangling link has no size and is left; so is the link to a folder.
  EXPECT_EQ(left, (std::vector<std::string>{"dangling", "link_to_dir"}));
  expect_outside_untouched();
}

TEST_F(CleanTempTree, UndeletableFilesCountButFreeNothing) {
  // nobody may delete nothing in a folder of root's, except inside its own folder.
  const std::string mine = t.dir("mine");
  // This 1 MiB file is deleted before the walk could count it, so the total below is 1 + 0.5 +
  // 0.25 + 0.25 = 2.0 and not 3.0.
  t.file("mine/own", std::string(1 << 20, 'o'));
  ::chown(mine.c_str(), 65534, 65534);
  ::chown(t.path("mine/own").c_str(), 65534, 65534);
  const std::string root = t.root().string();
  const json r = vx_test::as_nobody(
      [&] { return CleanTempTool::_clean_temp(json{{"dry_run", false}}, {root}); });
  // Top files: found, not deleted. sub/ could not be removed, so the walk went on into it and
  // found its two files. mine/own went with its folder's content (not counted).
  EXPECT_EQ(r["files_found"], 5);
  EXPECT_EQ(r["files_deleted"], 0);
  EXPECT_EQ(r["total_size_mb"], 2.0);
  EXPECT_EQ(r["space_freed_mb"], 0.0);
  EXPECT_TRUE(fs::exists(t.path("top1")));
  EXPECT_FALSE(fs::exists(t.path("mine/own")));
  EXPECT_TRUE(fs::exists(t.path("sub/deeper/low")));
  expect_outside_untouched();
}

TEST_F(CleanTempTree, ThroughTheToolOnAWindowsHost) {
  // Both variables name the same tree, which must be scanned once. With no dry_run parameter the
  // run is dry, hence the five files of the full count.
  Host h = fake_host("Windows", {{"TEMP", t.root().string()}, {"TMP", t.root().string()}});
  CleanTempTool tool;
  const json r = vx_test::run_tool(tool, h, json::object());
  EXPECT_EQ(r["directories_scanned"], json::array({t.root().string()}));
  EXPECT_EQ(r["files_found"], 5);
}

TEST(WalkTree, StaysOnTheStartDeviceWhenAsked) {
  // /dev/shm is a mount of its own below /dev on Linux: a listing-only walk of /dev shows it.
  struct stat dev {}, shm {};
  // Differing device numbers prove the mount; without one, both passes would enter the folder and
  // the test would show nothing.
  if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
    GTEST_SKIP() << "/dev/shm is not a mount point here";
  for (bool same_device : {false, true}) {
    bool entered_shm = false;
    walk::WalkOptions options;
    options.same_device = same_device;
    (void)walk::walk_tree("/dev", options,
                          [&](const std::string& path, const walk::Dir&, std::vector<walk::Entry>&) {
                            // The callback asks to descend every time, so only the same_device
                            // option can keep the walk out of /dev/shm.
                            if (path == "/dev/shm") entered_shm = true;
                            return walk::Next::descend;
                          });
    EXPECT_EQ(entered_shm, !same_device);
  }
}

}  // namespace vx_unit_disk_and_temp
