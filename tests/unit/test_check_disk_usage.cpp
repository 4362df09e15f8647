#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "file_tree.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/check_disk_usage/check_disk_usage.hpp"

namespace vx_unit_check_disk_usage {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

json disk(const Host& h, const json& params) {
  return vx_test::run_tool(CHECK_DISK_TOOL, h, params);
}

void sparse(const std::string& path, off_t size) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::vector<std::string> item_names(const json& items) {
  std::vector<std::string> out;
  for (const json& i : items) out.push_back(fs::path(i["path"].get<std::string>()).filename());
  return out;
}

}  // namespace

TEST(CheckDisk, PartitionsWithoutAScan) {
  Host h = fake_host("Linux");
  auto& f = fakes_of(h).facility;
  f.partitions = {{"/dev/vda", "/", "ext4", "rw"},
                  {"/dev/vdb", "/gone", "xfs", "rw"},
                  {"/dev/vdc", "/data", "xfs", "rw"}};
  f.usage["/"] = {270549811200, 30618636288, 72126644224, 29.8};
  f.usage["/data"] = {1073741824, 268435456, 805306368, 25.0};  // "/gone" raises ENOENT
  const json r = disk(h, json::object());
  EXPECT_EQ(r, json::parse(R"({"partitions": [
      {"device": "/dev/vda", "mountpoint": "/", "fstype": "ext4", "total_gb": 251.97,
       "used_gb": 28.52, "free_gb": 67.17, "percent": 29.8},
      {"device": "/dev/vdc", "mountpoint": "/data", "fstype": "xfs", "total_gb": 1.0,
       "used_gb": 0.25, "free_gb": 0.75, "percent": 25.0}]})"));
  EXPECT_EQ(disk(h, json{{"scan_path", "/no/such/path"}}).size(), 1u);
  EXPECT_EQ(disk(h, json{{"scan_path", ""}}).size(), 1u);
  // A failing partition list fails the request.
  f.failures["disk_partitions"] = std::make_exception_ptr(std::runtime_error("mtab"));
  EXPECT_EQ(vx_test::run_wrapped(h, "check_disk_usage")["error"], "Tool execution failed: mtab");
}

TEST(CheckDisk, LargestDirectEntries) {
  vx_test::TempTree t;
  vx_test::TempTree outside;
  sparse(t.path("big.iso"), 30 << 20);
  sparse(t.path("dir_direct/a"), 5 << 20);
  sparse(t.path("dir_direct/b"), 1 << 20);
  sparse(t.path("dir_nested/deep/x"), 10 << 20);  // only deeper: 0.0
  sparse(outside.path("huge"), 100 << 20);
  fs::create_symlink(outside.path("huge"), t.path("link_to_huge"));
  fs::create_symlink(outside.root(), t.path("link_to_dir"));
  fs::create_symlink(outside.path("huge"), t.path("dir_direct/link"));  // not counted
  for (int i = 0; i < 4; ++i) sparse(t.path("small" + std::to_string(i)), (i + 1) << 10);
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0644), 0);

  Host h = fake_host("Linux");
  json r = disk(h, json{{"scan_path", t.root().string()}});
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"partitions", "scanned_path", "largest_items"}));
  EXPECT_EQ(r["scanned_path"], t.root().string());
  const json& items = r["largest_items"];
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0], json({{"path", t.path("big.iso")}, {"type", "file"}, {"size_mb", 30.0}}));
  EXPECT_EQ(items[1],
            json({{"path", t.path("dir_direct")}, {"type", "directory"}, {"size_mb", 6.0}}));
  EXPECT_EQ(items[2]["size_mb"], 0.0);  // small4: 4 KiB rounds to 0.0, as does dir_nested
  EXPECT_EQ(items[6]["size_mb"], 0.0);
  auto names = item_names(items);
  EXPECT_NE(std::find(names.begin(), names.end(), "dir_nested"), names.end());
  for (const char* gone : {"link_to_huge", "link_to_dir", "fifo"})
    EXPECT_EQ(std::find(names.begin(), names.end(), gone), names.end()) << gone;

  EXPECT_EQ(
      item_names(disk(h, json{{"scan_path", t.root().string()}, {"top_n", 2}})["largest_items"]),
      (std::vector<std::string>{"big.iso", "dir_direct"}));
  EXPECT_EQ(disk(h, json{{"scan_path", t.root().string()}, {"top_n", -3}})["largest_items"],
            json::array());
  EXPECT_EQ(
      disk(h, json{{"scan_path", t.root().string()}, {"top_n", nullptr}})["largest_items"].size(),
      7u);
  EXPECT_EQ(disk(h, json{{"scan_path", t.root().string()},
                         {"top_n", 9223372036854775807LL}})["largest_items"]
                .size(),
            7u);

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
  json r = vx_test::as_nobody([&] { return CheckDiskTool::_largest_items(root, 20)->items; });
  EXPECT_EQ(item_names(r), (std::vector<std::string>{"open"}));
  ::chmod(root.c_str(), 0700);
  r = vx_test::as_nobody([&] {
    auto items = CheckDiskTool::_largest_items(root, 20);
    return items ? items->items : json("unlistable");
  });
  EXPECT_EQ(r, "unlistable");
}

// The largest items kept while listing: the same items in the same order as sorting every
// entry (stable, on the rounded size), whatever top_n and the cap cut.
TEST(CheckDisk, CapAndTopNKeepTheOrderOfAFullSort) {
  vx_test::TempTree t;
  // Sizes with ties in megabytes between different byte counts, so the rounded size, not
  // the byte count, decides, and equal sizes keep their listing order.
  const std::vector<std::pair<std::string, off_t>> files = {
      {"a", 1 << 20},          {"b", (1 << 20) + 1},
      {"c", 3 << 20},          {"d", 0},
      {"e", 5 << 10},          {"f", 2 << 20},
      {"g", (1 << 20) + 4000}, {"h", 3 << 20},
      {"i", (1 << 20) - 1},    {"j", 0},
      {"k", 7 << 20},          {"l", 5 << 10}};
  for (const auto& [name, size] : files) sparse(t.path(name), size);
  sparse(t.path("dir/x"), 1 << 20);
  sparse(t.path("dir/y"), 1 << 20);  // 2.0, like f
  const std::string root = t.root().string();

  // The reference: every entry in listing order, stably sorted.
  std::error_code ec;
  const auto listing = walk::Dir::open(root, true, ec).list(ec);
  ASSERT_FALSE(ec);
  auto bytes_of = [&](const walk::Entry& e) -> off_t {
    if (e.kind == walk::Kind::directory) return 2 << 20;
    for (const auto& [name, size] : files)
      if (name == e.name) return size;
    return -1;
  };
  std::vector<std::pair<std::string, double>> all;
  for (const walk::Entry& e : listing)
    all.emplace_back(walk::join(root, e.name),
                     round_to(static_cast<double>(bytes_of(e)) / 1048576.0, 2));
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  const std::size_t n = all.size();
  ASSERT_EQ(n, 13u);

  struct Case {
    std::optional<std::int64_t> top_n;
    std::size_t cap;
    std::size_t count;
    bool truncated;
  };
  const Case cases[] = {
      {std::nullopt, 3, 3, true},  // all asked, the cap cuts
      {std::nullopt, 1, 1, true},  //
      {INT64_MAX, 5, 5, true},     // more than the cap asked
      {7, 5, 5, true},             //
      {5, 5, 5, false},            // top_n cuts exactly at the cap
      {2, 5, 2, false},            // top_n below the cap
      // cuts inside the run of 1.0 (four entries of different byte counts) and of 0.0
      {std::nullopt, 6, 6, true},
      {7, 100, 7, false},
      {8, 7, 7, true},
      {11, 100, 11, false},
      {std::nullopt, n, n, false},  // exactly the cap: nothing cut
      {std::nullopt, n + 4, n, false},
      {INT64_MAX, n, n, false},
      {0, 5, 0, false},
      {-2, 5, 0, false},
  };
  for (const Case& c : cases) {
    const std::string what =
        "top_n " + (c.top_n ? std::to_string(*c.top_n) : "null") + ", cap " + std::to_string(c.cap);
    auto got = CheckDiskTool::_largest_items(root, c.top_n, c.cap);
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->truncated, c.truncated) << what;
    ASSERT_EQ(got->items.size(), c.count) << what;
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(got->items[i]["path"], all[i].first) << what << ", item " << i;
      EXPECT_EQ(got->items[i]["size_mb"], all[i].second) << what << ", item " << i;
    }
  }
}

TEST(CheckDisk, TruncatedMarkerAfterTheItems) {
  vx_test::TempTree t;
  for (int i = 0; i < 4; ++i) sparse(t.path("f" + std::to_string(i)), (i + 1) << 20);
  Host h = fake_host("Linux");
  const std::string root = t.root().string();
  auto keys = [](const json& r) {
    std::vector<std::string> k;
    for (auto it = r.begin(); it != r.end(); ++it) k.push_back(it.key());
    return k;
  };
  json r = CheckDiskTool::_collect_disk_info(h, json{{"scan_path", root}, {"top_n", nullptr}}, 3);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"partitions", "scanned_path", "largest_items",
                                               "largest_items_truncated"}));
  EXPECT_EQ(r["largest_items_truncated"], true);
  EXPECT_EQ(item_names(r["largest_items"]), (std::vector<std::string>{"f3", "f2", "f1"}));
  // Cut by top_n, or not cut: no marker.
  for (const json& top_n : {json(3), json(2), json(nullptr)}) {
    const std::size_t cap = top_n.is_null() ? 4 : 3;
    r = CheckDiskTool::_collect_disk_info(h, json{{"scan_path", root}, {"top_n", top_n}}, cap);
    EXPECT_FALSE(r.contains("largest_items_truncated")) << top_n;
  }
  // A folder that cannot be listed has nothing to cut.
  r = CheckDiskTool::_collect_disk_info(h, json{{"scan_path", t.path("f0")}}, 0);
  EXPECT_FALSE(r.contains("largest_items_truncated"));
  EXPECT_EQ(r["scan_error"], "Cannot access " + t.path("f0"));
}

// Through execute, with the default cap: "all" of 10,001 entries is the first 10,000 in
// listing order (all equal), and says so.
TEST(CheckDisk, DefaultCapOnAllItems) {
  vx_test::TempTree t("/dev/shm");
  const std::string root = t.root().string();
  for (std::size_t i = 0; i <= LARGEST_ITEMS_CAP; ++i) {
    const int fd = ::open(t.path("e" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  std::error_code ec;
  const auto listing = walk::Dir::open(root, true, ec).list(ec);
  ASSERT_EQ(listing.size(), LARGEST_ITEMS_CAP + 1);
  json r = disk(fake_host("Linux"), json{{"scan_path", root}, {"top_n", nullptr}});
  const json& items = r["largest_items"];
  ASSERT_EQ(items.size(), LARGEST_ITEMS_CAP);
  EXPECT_EQ(r["largest_items_truncated"], true);
  EXPECT_EQ(items.front()["path"], walk::join(root, listing.front().name));
  EXPECT_EQ(items.back()["path"], walk::join(root, listing[LARGEST_ITEMS_CAP - 1].name));
  r = disk(fake_host("Linux"), json{{"scan_path", root}, {"top_n", 10000}});
  EXPECT_EQ(r["largest_items"].size(), LARGEST_ITEMS_CAP);
  EXPECT_FALSE(r.contains("largest_items_truncated"));
}

}  // namespace vx_unit_check_disk_usage
