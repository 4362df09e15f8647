// clean_temp_files over trees that an unprivileged local user shapes in a shared temporary
// folder: bind mounts of other folders, trees deeper than any path, more folders than the
// descriptors the agent may hold, and folders the walk cannot enter.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "file_tree.hpp"
#include "forked_child.hpp"
#include "tests/support/temp_dir.hpp"
#include "velarix_agent/tools/clean_temp_files/clean_temp_files.hpp"

namespace vx_unit_clean_temp_files_hostile {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

constexpr int DIR_OPEN = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using vx_test::names_in;

void file_at(int dir, const char* name, const std::string& content) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::string("cannot create ") + name);
  const bool ok =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!ok) throw std::runtime_error(std::string("cannot write ") + name);
}

// Makes the folder `name` in `dir` and opens it; the caller closes it.
int subdir_at(int dir, const char* name) {
  if (::mkdirat(dir, name, 0755) != 0) throw std::runtime_error(std::string("mkdir ") + name);
  const int fd = ::openat(dir, name, DIR_OPEN);
  if (fd < 0) throw std::runtime_error(std::string("open ") + name);
  return fd;
}

// A chain of `levels` folders, `root` the first, each below the one before (named "c"), built
// relative to open folders: the deepest paths are far longer than PATH_MAX. With `sides`,
// each chain folder also holds a file "f" and a side folder "s<level>" holding a file "g".
// Without, the last folder holds the one file "bottom".
void build_chain(const std::string& root, int levels, bool sides) {
  int cur = ::open(root.c_str(), DIR_OPEN);
  if (cur < 0) throw std::runtime_error("open " + root);
  for (int i = 0; i < levels; ++i) {
    if (sides) {
      file_at(cur, "f", "chain");
      const std::string side = "s" + std::to_string(i);
      const int s = subdir_at(cur, side.c_str());
      file_at(s, "g", "side");
      ::close(s);
    }
    if (i + 1 < levels) {
      const int next = subdir_at(cur, "c");
      ::close(cur);
      cur = next;
    }
  }
  if (!sides) file_at(cur, "bottom", "b");
  ::close(cur);
}

// How many "c" folders lie below `root`, one inside the other (bounded).
int chain_depth(const std::string& root) {
  int cur = ::open(root.c_str(), DIR_OPEN);
  int depth = 0;
  for (; cur >= 0 && depth < 100000; ++depth) {
    const int next = ::openat(cur, "c", DIR_OPEN);
    ::close(cur);
    cur = next;
  }
  if (cur >= 0) ::close(cur);
  return depth - 1;
}

// Removes everything below `root` holding two descriptors at a time, so trees deeper than
// any path and wider than the descriptor limit go too (a TempTree alone cannot remove them).
void remove_below(const std::string& root) {
  int fd = ::open(root.c_str(), DIR_OPEN);
  if (fd < 0) return;
  std::vector<std::string> names;  // the folders entered, from `root` down
  for (long step = 0; step < 10000000; ++step) {
    std::string name;
    if (DIR* d = ::fdopendir(::openat(fd, ".", DIR_OPEN))) {
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          name = e->d_name;
          break;
        }
      }
      ::closedir(d);
    }
    if (!name.empty()) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(fd, name.c_str(), 0) != 0) break;
        continue;
      }
      const int child = ::openat(fd, name.c_str(), DIR_OPEN);
      if (child < 0) break;
      ::close(fd);
      fd = child;
      names.push_back(name);
      continue;
    }
    if (names.empty()) break;
    const int parent = ::openat(fd, "..", DIR_OPEN);
    ::close(fd);
    fd = parent;
    if (fd < 0 || ::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0) break;
    names.pop_back();
  }
  if (fd >= 0) ::close(fd);
}

// A TempTree whose content is removed descriptor by descriptor first. It lies on tmpfs: on
// this machine's disk each removal of a folder costs most of a millisecond, which would
// swamp what the tests measure.
struct DeepTree {
  vx_test::TempTree tree{"/dev/shm"};
  ~DeepTree() { remove_below(tree.root()); }
};

void bind_mount(const std::string& from, const std::string& onto) {
  if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("bind mount of " + from + " onto " + onto + " failed");
}

}  // namespace

TEST(CleanTempMounts, BindMountedFoldersAreNeitherCountedNorEmptied) {
  vx_test::TempTree t;
  // Folders of the same file system, mounted into the tree: one at the top, one further down.
  t.file("V/keep1", "v1");
  t.file("V/sub/keep2", "v2");
  t.file("W/keep3", "w3");
  const std::string root = t.dir("root");
  t.file("root/own1", "o");
  t.file("root/dir/own2", "o");
  t.dir("root/bindv");
  t.dir("root/dir/inner/bindw");
  const json r = vx_test::in_child([&] {
    vx_test::private_mount_namespace();
    bind_mount(t.path("V"), root + "/bindv");
    bind_mount(t.path("W"), root + "/dir/inner/bindw");
    json dry = CleanTempTool::_clean_temp(json::object(), {root});
    json real = CleanTempTool::_clean_temp(json{{"dry_run", false}}, {root});
    return json{{"dry", std::move(dry)}, {"real", std::move(real)}};
  });
  ASSERT_FALSE(r.contains("exception")) << r.dump();
  EXPECT_EQ(r["dry"]["files_found"], 2) << r["dry"].dump();
  EXPECT_EQ(vx_test::read_text(t.path("V/keep1")), "v1");
  EXPECT_EQ(vx_test::read_text(t.path("V/sub/keep2")), "v2");
  EXPECT_EQ(vx_test::read_text(t.path("W/keep3")), "w3");
  EXPECT_FALSE(fs::exists(t.path("root/own1")));
}

TEST(CleanTempLimits, EveryFileOfADeepWideTreeIsCountedUnderALowDescriptorLimit) {
  DeepTree d;
  const std::string root = d.tree.root().string();
  build_chain(root, 3000, true);
  // Without a limit the count is exact: what the limit takes away shows below.
  ASSERT_EQ(CleanTempTool::_clean_temp(json::object(), {root})["files_found"], 6000);
  vx_test::ChildOptions options;
  options.setup = [] {
    struct rlimit lim {
      128, 128
    };
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) throw std::runtime_error("setrlimit");
  };
  const json r = vx_test::in_child(
      [&] { return CleanTempTool::_clean_temp(json::object(), {root}); }, options);
  ASSERT_FALSE(r.contains("exception")) << r.dump();
  EXPECT_EQ(r["files_found"], 6000);
  EXPECT_EQ(r["errors"], nullptr) << r["errors"].dump();
}

TEST(CleanTempLimits, ADeepChainIsRemovedWholeInLinearTime) {
  DeepTree d;
  const std::string root = d.tree.root().string();
  build_chain(root, 10001, false);  // root and 10,000 folders below it
  ASSERT_EQ(chain_depth(root), 10000);
  vx_test::ChildOptions options;
  options.deadline = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  try {
    const json r = vx_test::in_child(
        [&] {
          return CleanTempTool::_clean_temp(json{{"dry_run", false}}, {root});
        },
        options);
    EXPECT_FALSE(r.contains("exception")) << r.dump();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(names_in(root), std::vector<std::string>{})
      << chain_depth(root) << " folders left in the chain after " << seconds << " s";
}

TEST(CleanTempErrors, AFolderTheWalkCannotOpenIsReported) {
  vx_test::TempTree t;
  t.file("open/a", "a");
  t.file("closed/b", "b");
  ASSERT_EQ(::chmod(t.path("closed").c_str(), 0700), 0);  // root's
  const std::string root = t.root().string();
  vx_test::ChildOptions options;
  options.as_nobody = true;
  const json r = vx_test::in_child(
      [&] { return CleanTempTool::_clean_temp(json::object(), {root}); }, options);
  ASSERT_FALSE(r.contains("exception")) << r.dump();
  EXPECT_EQ(r["files_found"], 1);
  ASSERT_TRUE(r["errors"].is_array()) << r.dump();
  const std::string prefix = t.path("closed") + ": ";
  bool named = false;
  for (const json& e : r["errors"])
    if (e.is_string() && e.get<std::string>().rfind(prefix, 0) == 0) named = true;
  EXPECT_TRUE(named) << r["errors"].dump();
  EXPECT_TRUE(fs::exists(t.path("closed/b")));
}

}  // namespace vx_unit_clean_temp_files_hostile
