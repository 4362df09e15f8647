#pragma once
// Temporary trees for the file tools' tests, and running a blocking tool step as nobody.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "forked_child.hpp"
#include "velarix_agent/json.hpp"

namespace vx_test {

// A folder of its own under `parent` (/tmp or /dev/shm), removed with everything in it.
class TempTree {
 public:
  explicit TempTree(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/vx-files-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + parent);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);  // nobody may enter (the permission tests)
  }
  ~TempTree() {
    // Undo what tests made unlistable or unwritable, then remove the lot.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(root_.c_str(), 0755);
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  // Writes a file (and its folders); returns its path.
  std::string file(const std::string& rel, const std::string& content = "x") const {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string dir(const std::string& rel) const {
    std::filesystem::create_directories(root_ / rel);
    return path(rel);
  }

 private:
  std::filesystem::path root_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs `fn` in a forked child that dropped to nobody (root ignores permission bits) and
// returns its JSON answer; `setup` runs in the child before the drop (limits, say).
inline velarix::json as_nobody(const std::function<velarix::json()>& fn,
                               const std::function<void()>& setup = {}) {
  ChildOptions options;
  options.as_nobody = true;
  options.setup = setup;
  return in_child(fn, options);
}

}  // namespace vx_test
