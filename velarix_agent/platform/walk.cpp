// The tree walk and the tree removal over the open folders of this system's walk_<system>.cpp.
//
// Both keep a stack of the folders from the start down to the one being worked on, but only
// the deepest MAX_OPEN_FOLDERS of them (and the start) stay open: a tree a user made 10,000
// levels deep costs no more descriptors than a shallow one. A closed folder is opened again
// through ".." of its child on the way back, and used only when it is still the folder that
// was left (same device and inode); otherwise it is reached again by name from the start,
// each step checked the same way, or given up as moved. Every folder is entered and left
// once, so the work is linear in the size of the tree.
#include "velarix_agent/platform/walk.hpp"

#include <algorithm>
#include <optional>

namespace velarix::walk {
namespace {

class TreeChangedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "walk"; }
  std::string message(int) const override { return "Folder moved while it was walked"; }
};

// The failures a walk reports: a folder that vanished, was swapped for a link or a file, or
// is a mount point the walk stays out of is passed over by design.
bool worth_reporting(const std::error_code& ec) {
  return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
         ec != std::errc::too_many_symbolic_link_levels && ec != std::errc::cross_device_link;
}

struct Frame {
  Dir dir;                   // closed (invalid) while the folder is far above the work
  std::string name;          // its name in the folder above
  std::size_t path_len = 0;  // its path is the first path_len bytes of the stack's path
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::vector<std::string> todo;  // sub-folders still to enter, the next one last
};

// The folders from a base folder (not owned) down to the current one.
class DirStack {
 public:
  DirStack(const Dir& base, std::string base_path, bool cross_mounts,
           std::optional<std::uint64_t> device)
      : base_(base), path_(std::move(base_path)), cross_mounts_(cross_mounts), device_(device) {
    base_len_ = path_.size();
  }

  bool empty() const { return frames_.empty(); }
  std::size_t depth() const { return frames_.size(); }
  Frame& top() { return frames_.back(); }
  const Dir& top_dir() const { return frames_.empty() ? base_ : frames_.back().dir; }
  // The current folder's path.
  const std::string& path() {
    path_.resize(frames_.empty() ? base_len_ : frames_.back().path_len);
    return path_;
  }

  // Opens the sub-folder `name` of the current folder and makes it the current one.
  std::error_code push(const std::string& name) {
    std::error_code ec;
    Dir d = top_dir().open_child(name, ec, cross_mounts_);
    if (ec) return ec;
    auto st = d.status(ec);
    if (!st) return ec;
    if (device_ && st->dev != *device_) return std::make_error_code(std::errc::cross_device_link);
    path();  // the parent's path, then this name below it
    path_ = join(path_, name);
    Frame f;
    f.dir = std::move(d);
    f.name = name;
    f.path_len = path_.size();
    f.dev = st->dev;
    f.ino = st->ino;
    frames_.push_back(std::move(f));
    // Frames [lowest_open_, size) are open; close from the bottom so that, with the base,
    // no more than MAX_OPEN_FOLDERS are.
    while (frames_.size() - lowest_open_ + 1 > MAX_OPEN_FOLDERS &&
           lowest_open_ + 1 < frames_.size()) {
      frames_[lowest_open_].dir = Dir();
      ++lowest_open_;
    }
    return {};
  }

  // Leaves the current folder; the folder above becomes current and is open again. An error
  // means the folder above could not be found again where it was (moved, removed): the caller
  // leaves it too.
  std::error_code pop() {
    Frame child = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) {
      lowest_open_ = 0;
      return {};
    }
    const std::size_t idx = frames_.size() - 1;
    if (idx >= lowest_open_) return {};
    Frame& f = frames_[idx];
    std::error_code ec;
    if (child.dir.valid()) {
      Dir up = child.dir.open_parent(ec);
      if (!ec && same(up, f)) {
        f.dir = std::move(up);
        lowest_open_ = idx;
        return {};
      }
    }
    // From the base down, each step checked.
    Dir cur;
    for (std::size_t i = 0; i <= idx; ++i) {
      const Dir& from = i == 0 ? base_ : cur;
      Dir next = from.open_child(frames_[i].name, ec, cross_mounts_);
      if (ec || !same(next, frames_[i])) {
        lowest_open_ = idx;  // this frame stays closed; the caller leaves it
        return ec ? ec : tree_changed_error();
      }
      cur = std::move(next);
    }
    f.dir = std::move(cur);
    lowest_open_ = idx;
    return {};
  }

 private:
  static bool same(const Dir& d, const Frame& f) {
    std::error_code ec;
    auto st = d.status(ec);
    return st && st->dev == f.dev && st->ino == f.ino;
  }

  const Dir& base_;
  std::string path_;
  std::size_t base_len_ = 0;
  bool cross_mounts_;
  std::optional<std::uint64_t> device_;
  std::vector<Frame> frames_;
  std::size_t lowest_open_ = 0;
};

}  // namespace

std::error_code tree_changed_error() {
  static const TreeChangedCategory category;
  return {1, category};
}

std::vector<Entry> list_folder(const std::filesystem::path& path, std::error_code& ec) {
  Dir dir = Dir::open(path, true, ec);
  if (ec) return {};
  return dir.list(ec);
}

std::error_code walk_tree(const std::filesystem::path& start, const WalkOptions& options,
                          const Visitor& visit) {
  std::error_code ec;
  Dir root = Dir::open(start, options.follow_start_link, ec);
  if (ec) return ec;
  std::optional<std::uint64_t> device;
  if (options.same_device) {
    auto st = root.status(ec);
    if (!st) return ec;
    device = st->dev;
  }
  auto fail = [&](const std::string& path, const std::error_code& e) {
    if (options.failures && worth_reporting(e)) options.failures->push_back({path, e});
  };
  // Lists a folder, shows it to the visitor and notes its sub-folders; false ends the walk.
  auto process = [&](const Dir& dir, const std::string& path, std::vector<std::string>& todo) {
    std::error_code lec;
    std::vector<Entry> entries = dir.list(lec);
    if (lec) {
      fail(path, lec);
      return true;
    }
    if (visit(path, dir, entries) == Next::stop) return false;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->kind == Kind::directory) todo.push_back(std::move(it->name));
    return true;
  };

  DirStack stack(root, path_text(start), !options.same_device, device);
  std::vector<std::string> root_todo;
  if (!process(root, stack.path(), root_todo)) return {};
  for (;;) {
    std::vector<std::string>& todo = stack.empty() ? root_todo : stack.top().todo;
    if (todo.empty()) {
      if (stack.empty()) break;
      // Leave the folder; a folder above that moved meanwhile is left as well.
      while (auto e = stack.pop()) {
        fail(stack.path(), e);
        if (stack.empty()) break;
        stack.top().dir = Dir();
        stack.top().todo.clear();
      }
      continue;
    }
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (auto e = stack.push(name)) {
      fail(join(stack.path(), name), e);
      continue;
    }
    Frame& f = stack.top();
    if (!process(f.dir, stack.path(), f.todo)) break;
  }
  return {};
}

void Dir::remove_tree(std::string_view name, std::uint64_t device, int max_depth) const {
  if (max_depth <= 0) return;
  DirStack stack(*this, std::string(), false, device);
  // Removes the files and links of the current folder and notes its sub-folders.
  auto empty_out = [&]() {
    Frame& f = stack.top();
    std::error_code ec;
    for (Entry& e : f.dir.list(ec)) {
      if (e.kind != Kind::directory)
        (void)f.dir.unlink(e.name);
      else if (stack.depth() < static_cast<std::size_t>(max_depth))
        f.todo.push_back(std::move(e.name));
    }
  };
  if (stack.push(std::string(name))) return;
  empty_out();
  while (!stack.empty()) {
    Frame& f = stack.top();
    if (f.todo.empty()) {
      const std::string done = f.name;
      // The folder above could not be found again: what is left stays for the caller's walk.
      if (stack.pop()) return;
      (void)stack.top_dir().remove_dir(done);
      continue;
    }
    const std::string next = std::move(f.todo.back());
    f.todo.pop_back();
    if (stack.push(next)) continue;  // vanished, a mount point, not a folder: left as it is
    empty_out();
  }
}

}  // namespace velarix::walk
