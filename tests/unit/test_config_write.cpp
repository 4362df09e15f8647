// Writing config.json when it fails: the old file stays as it was, no temporary file is
// left, and a permission failure is told apart from others (the form itself: test_config).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "velarix_agent/config.hpp"

namespace vx_unit_config_write {

namespace fs = std::filesystem;
using velarix::write_config_file;

namespace {

class ConfigWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx_config_write_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }
  // Runs fn in a child process and returns its exit status (fn's result).
  template <typename Fn>
  static int in_child(Fn fn) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
  fs::path root;
};

TEST_F(ConfigWrite, FailuresLeaveTheOldFileIntactAndNoTemporaryFile) {
  const fs::path target = root / "config.json";
  const std::string old = "{\"server_url\": \"ws://old\", \"agent_token\": \"old\"}";
  std::ofstream(target) << old;

  // A disk that fills up midway: the file size limit makes the write fail.
  int rc = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    try {
      write_config_file(root, "wss://srv.example", std::string(200, 'k'));
    } catch (const std::system_error& e) {
      return e.code() == std::errc::file_too_large ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read(target), old);
  EXPECT_EQ(entries(root), 1u);

  // A folder the user may not write to: a permission failure, told apart by its code.
  // Root ignores permission bits, so the child drops to nobody first.
  fs::permissions(root, fs::perms(0755));
  if (::geteuid() != 0) fs::permissions(root, fs::perms(0555));
  rc = in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    try {
      write_config_file(root, "wss://srv.example", "tok");
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::permission_denied) return 2;
      return std::string(e.what()).find(target.string()) != std::string::npos ? 0 : 4;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read(target), old);

  // A folder path through a regular file: another kind of failure.
  try {
    write_config_file(target / "sub", "ws://x", "t");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code(), std::errc::permission_denied);
  }
}

}  // namespace

}  // namespace vx_unit_config_write
