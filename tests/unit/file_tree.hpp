#pragma once
// Temporary trees for the file tools' tests, and running a blocking tool step as nobody.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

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
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (setup) setup();
    if (::geteuid() == 0) {
      (void)::setgroups(0, nullptr);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    }
    std::string out;
    try {
      out = fn().dump();
    } catch (const std::exception& e) {
      out = velarix::json{{"exception", e.what()}}.dump();
    }
    const char* p = out.data();
    std::size_t left = out.size();
    while (left) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || text.empty())
    throw std::runtime_error("the child running as nobody failed");
  return velarix::json::parse(text);
}

}  // namespace vx_test
