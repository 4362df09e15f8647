#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "velarix_agent/logging.hpp"
#include "tests/support/temp_dir.hpp"

namespace vx_unit_logging {

namespace fs = std::filesystem;
using namespace velarix::logging;

namespace {

using vx_test::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Logging, LevelNamesAreExactAndCaseSensitive) {
  const std::pair<const char*, int> cases[] = {
      {"CRITICAL", 50}, {"FATAL", 50}, {"ERROR", 40}, {"WARNING", 30}, {"WARN", 30},
      {"INFO", 20},     {"DEBUG", 10}, {"NOTSET", 0}, {"info", 20},    {"warn", 20},
      {"Debug", 20},    {"", 20},      {" DEBUG", 20}, {"TRACE", 20}};
  for (auto [name, level] : cases) EXPECT_EQ(level_from_name(name), level) << name;
}

TEST(Logging, LineLayout) {
  const std::string line = format_line(1765800000123, WARNING, "velarix-agent", "Agent starting...");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,123 \[WARNING\] velarix-agent: Agent starting\.\.\.)")))
      << line;
  EXPECT_NE(format_line(5, INFO, "x", "m").find(",005 [INFO] x: m"), std::string::npos);
}

TEST(Logging, RotatesBeforeTheRecordThatWouldReachTheLimitAndKeepsThreeBackups) {
  TempDir dir;
  const fs::path log = dir.path / "agent.log";
  {
    RotatingFile f(log, 100, 3);
    f.write_line(std::string(49, 'a'));  // 50 bytes
    f.write_line(std::string(48, 'b'));  // 50 + 49 = 99 < 100: stays
    EXPECT_FALSE(fs::exists(dir.path / "agent.log.1"));
    EXPECT_EQ(fs::file_size(log), 99u);
    f.write_line("");  // 99 + 1 = 100 reaches the limit: rotate first
    EXPECT_EQ(read(dir.path / "agent.log.1").size(), 99u);
    EXPECT_EQ(read(log), "\n");
    for (char c : std::string("cdefg")) f.write_line(std::string(99, c));
  }
  // every record filled a file of its own; only three backups survive
  EXPECT_EQ(read(log), std::string(99, 'g') + "\n");
  EXPECT_EQ(read(dir.path / "agent.log.1"), std::string(99, 'f') + "\n");
  EXPECT_EQ(read(dir.path / "agent.log.3"), std::string(99, 'd') + "\n");
  EXPECT_FALSE(fs::exists(dir.path / "agent.log.4"));
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);
}

TEST(Logging, RecordLengthCountsCharactersNotBytes) {
  TempDir dir;
  const fs::path log = dir.path / "agent.log";
  RotatingFile f(log, 20, 3);
  f.write_line("12345");  // 6 bytes
  // 6 characters of 2 bytes each: 6 + 6 + 1 = 13 < 20, no rotation although 13 bytes follow
  f.write_line("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_FALSE(fs::exists(dir.path / "agent.log.1"));
  EXPECT_EQ(fs::file_size(log), 19u);
}

TEST(Logging, SetupOnceFiltersByLevelAndFallsBackSilently) {
  TempDir dir;
  reset_for_tests();
  setup_logging(Options{WARNING, false, dir.path, LOG_MAX_BYTES});
  velarix::log::info("hidden");
  velarix::log::warning("shown {}", 1);
  // a second call changes nothing: same file, same level, no second handler
  setup_logging(Options{DEBUG, false, dir.path / "other", LOG_MAX_BYTES});
  velarix::log::debug("still hidden");
  velarix::log::error("once");
  const std::string text = read(dir.path / "agent.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[WARNING] velarix-agent: shown 1\n"), std::string::npos);
  EXPECT_EQ(text.find("once"), text.rfind("once"));
  EXPECT_FALSE(fs::exists(dir.path / "other"));

  // an unusable folder: no file, no console, records are discarded without failing
  reset_for_tests();
  setup_logging(Options{NOTSET, false, dir.path / "missing" / "deeper", LOG_MAX_BYTES});
  velarix::log::error("dropped");
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
  reset_for_tests();
}

TEST(Logging, RotationReadsTheFilesRealSize) {
  TempDir dir;
  const fs::path log = dir.path / "agent.log";
  RotatingFile f(log, 100, 3);
  f.write_line(std::string(79, 'a'));  // 80 bytes
  // Truncated from outside (a log cleaner): the next records count from the real size,
  // so no rotation happens although 80 + 30 bytes were written through this object.
  fs::resize_file(log, 0);
  f.write_line(std::string(29, 'b'));
  EXPECT_FALSE(fs::exists(dir.path / "agent.log.1"));
  EXPECT_EQ(read(log), std::string(29, 'b') + "\n");

  // A second writer appends to the same file: its bytes count too.
  {
    std::ofstream other(log, std::ios::app | std::ios::binary);
    other << std::string(59, 'x') << "\n";
  }
  f.write_line(std::string(9, 'c'));  // 30 + 60 + 10 = 100 reaches the limit: rotate first
  EXPECT_EQ(read(dir.path / "agent.log.1"), std::string(29, 'b') + "\n" + std::string(59, 'x') + "\n");
  EXPECT_EQ(read(log), std::string(9, 'c') + "\n");

  // Emptied from outside again: an empty file is never rotated, whatever the record's length.
  fs::resize_file(log, 0);
  f.write_line(std::string(150, 'd'));
  EXPECT_FALSE(fs::exists(dir.path / "agent.log.2"));
  EXPECT_EQ(fs::file_size(log), 151u);
}

TEST(Logging, AClosedConsoleAndAFileSizeLimitCostLinesNotTheProcess) {
  TempDir dir;
  const fs::path log = dir.path / "agent.log";
  {
    std::ofstream(log, std::ios::binary) << std::string(4096, 'o') << "\n";
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // the reader has gone, like `velarix-agent | head -1`
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: standard output is the dead pipe, agent.log is beyond the size limit.
    ::dup2(pipe_fds[1], 1);
    struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    reset_for_tests();
    setup_logging(Options{INFO, true, dir.path, LOG_MAX_BYTES});
    for (int i = 0; i < 20; ++i) velarix::log::info("line {}", i);
    reset_for_tests();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(fs::file_size(log), 4097u);  // every record was dropped, nothing half-written
}

}  // namespace vx_unit_logging
