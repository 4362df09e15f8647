// The tree walk over the open folders of this system's walk_<system>.cpp.
#include <algorithm>
#include <memory>

#include "velarix_agent/platform/walk.hpp"

namespace velarix::walk {

std::error_code walk_tree(const std::filesystem::path& start, const WalkOptions& options,
                          const Visitor& visit) {
  std::error_code ec;
  Dir root = Dir::open(start, options.follow_start_link, ec);
  if (ec) return ec;
  std::uint64_t device = 0;
  if (options.same_device) {
    auto st = root.status(ec);
    if (!st) return ec;
    device = st->dev;
  }
  // Folders still to visit: the parent stays open while any of its sub-folders waits, so
  // each is opened relative to its parent and never through a path that could be swapped.
  struct Pending {
    std::shared_ptr<const Dir> parent;
    std::string name;
    std::string path;
  };
  std::vector<Pending> stack;
  auto process = [&](std::shared_ptr<const Dir> dir, const std::string& path) -> bool {
    std::error_code lec;
    std::vector<Entry> entries = dir->list(lec);
    if (lec) return true;
    if (visit(path, *dir, entries) == Next::stop) return false;
    const std::size_t mark = stack.size();
    for (Entry& e : entries)
      if (e.kind == Kind::directory) stack.push_back({dir, e.name, join(path, e.name)});
    // Depth first in listing order: the first sub-folder is taken next.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    return true;
  };
  if (!process(std::make_shared<const Dir>(std::move(root)), path_text(start))) return {};
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    std::error_code lec;
    Dir d = p.parent->open_child(p.name, lec);
    p.parent.reset();
    if (lec) continue;
    if (options.same_device) {
      auto st = d.status(lec);
      if (!st || st->dev != device) continue;
    }
    if (!process(std::make_shared<const Dir>(std::move(d)), p.path)) break;
  }
  return {};
}

}  // namespace velarix::walk
