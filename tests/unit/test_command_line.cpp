// The Windows command line and child environment rules, checked against a reading of the
// command line by the C runtime's rules.
#include "velarix_agent/platform/command_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace velarix {
namespace {

// How the C runtime (and, for what windows_command_line writes, CommandLineToArgvW) splits a
// command line: the program name by quotes alone, then the arguments with backslashes
// escaping quotes and "" inside quotes standing for one quote.
std::vector<std::string> crt_split(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [&](std::size_t k) { return k < n && (line[k] == ' ' || line[k] == '\t'); };
  {
    std::string prog;
    bool quoted = false;
    while (i < n) {
      if (line[i] == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && blank(i)) break;
      prog += line[i++];
    }
    args.push_back(prog);
  }
  for (;;) {
    while (blank(i)) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    for (;;) {
      bool copy = true;
      std::size_t slashes = 0;
      while (i < n && line[i] == '\\') ++slashes, ++i;
      if (i < n && line[i] == '"') {
        if (slashes % 2 == 0) {
          if (quoted && i + 1 < n && line[i + 1] == '"') {
            ++i;
          } else {
            copy = false;
            quoted = !quoted;
          }
        }
        slashes /= 2;
      }
      arg.append(slashes, '\\');
      if (i >= n || (!quoted && blank(i))) break;
      if (copy) arg += line[i];
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, HostileArgumentsArriveUnchanged) {
  const std::vector<std::string> hostile = {
      "plain", "", " ", "two words", "tab\there", "\t", "new\nline", "v\vt",
      "\"", "\"\"", "say \"hi\"", "\"quoted\"", "a\\b", "trailing\\", "trailing\\\\",
      "space then slash \\", "\\\"", "\\\\\"", "a\\\\\\\"b", "\\", "\\\\ \\\\",
      "end quote\"", "\"\"\" \\\"\" \\", "& | < > ^ % ! ( )", "$(calc) `x` 'y'",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xD0\x9F\xD1\x80\xD0\xB8\"\\",
      "\xF0\x9F\x98\x80\\"};
  for (const auto& a : hostile) {
    const std::vector<std::string> argv = {"prog.exe", a, "next"};
    EXPECT_EQ(crt_split(windows_command_line(argv)), argv) << "[" << a << "] as "
                                                           << windows_command_line(argv);
  }
  // All of them in one line, and each as the last argument (nothing after its quote).
  std::vector<std::string> all = {"C:\\Program Files\\Tool\\tool.exe"};
  all.insert(all.end(), hostile.begin(), hostile.end());
  EXPECT_EQ(crt_split(windows_command_line(all)), all);
  for (const auto& a : hostile) {
    const std::vector<std::string> argv = {"prog", a};
    EXPECT_EQ(crt_split(windows_command_line(argv)), argv) << "[" << a << "]";
  }
}

TEST(WindowsCommandLine, RandomArgumentsRoundTrip) {
  // Short arguments from the characters the rules treat specially.
  const std::vector<std::string> pieces = {"a", " ", "\t", "\"", "\\", "\\\\", "\xC3\xA9", "\n"};
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> argv = {"p"};
    const int count = static_cast<int>(rng() % 4) + 1;
    for (int k = 0; k < count; ++k) {
      std::string arg;
      const int len = static_cast<int>(rng() % 7);
      for (int c = 0; c < len; ++c) arg += pieces[rng() % pieces.size()];
      argv.push_back(arg);
    }
    ASSERT_EQ(crt_split(windows_command_line(argv)), argv) << windows_command_line(argv);
  }
}

TEST(WindowsCommandLine, ProgramNameAndExactForm) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"cmd.exe", "/c", "echo hi"}, "cmd.exe /c \"echo hi\""},
      {{"C:\\Program Files\\A\\a.exe"}, "\"C:\\Program Files\\A\\a.exe\""},
      // The program name takes backslashes as they are, even before its closing quote.
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\""},
      {{"C:\\dir\\", "x"}, "C:\\dir\\ x"},
      {{""}, "\"\""},
      {{"a", "", "b c", "d\\", "e\\\"f", "g\\\\ h\\"},
       "a \"\" \"b c\" d\\ \"e\\\\\\\"f\" \"g\\\\ h\\\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_command_line(c.argv), c.line);
    EXPECT_EQ(crt_split(c.line), c.argv) << c.line;
  }
  EXPECT_EQ(windows_command_line({}), "");
  EXPECT_THROW(windows_command_line({"bad\"name.exe", "x"}), std::invalid_argument);
}

TEST(WindowsCommandLine, CmdCommandTextIsWrittenAsItIs) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const std::vector<Case> cases = {
      // One command text after /c (or /k, after other switches): between quotes as it is.
      {{"cmd.exe", "/c", "chcp 65001 >nul && dir \"C:\\Program Files\\\""},
       "cmd.exe /c \"chcp 65001 >nul && dir \"C:\\Program Files\\\"\""},
      {{"C:\\Windows\\System32\\CMD.EXE", "/d", "/S", "/K", "echo \\\" x\\"},
       "C:\\Windows\\System32\\CMD.EXE /d /S /K \"echo \\\" x\\\""},
      {{"Cmd", "/C", ""}, "Cmd /C \"\""},
      // Anything else by the general rules.
      {{"cmd", "/c", "echo", "a\"b"}, "cmd /c echo \"a\\\"b\""},
      {{"cmd", "echo \"x\""}, "cmd \"echo \\\"x\\\"\""},
      {{"cmd", "not a switch", "/c", "x\"y"}, "cmd \"not a switch\" /c \"x\\\"y\""},
      {{"notcmd.exe", "/c", "a\"b"}, "notcmd.exe /c \"a\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line);
}

TEST(WindowsChildEnvironment, CaseInsensitiveNamesAndTheToken) {
  const std::vector<std::string> inherited = {
      "Path=C:\\Windows",     "=C:=C:\\work",  "VX_AGENT_TOKEN=secret", "temp=C:\\t",
      "vx_agent_token=other", "Keep=a=b",      "lower=1"};
  // Inherited, with extra replacing in another case and adding a name.
  EXPECT_EQ(windows_child_environment(inherited, std::nullopt,
                                      {{"PATH", "D:\\bin"}, {"New", "\xC3\xA9"},
                                       {"Vx_Agent_Token", "x"}}),
            (std::vector<std::string>{"=C:=C:\\work", "Keep=a=b", "lower=1", "New=\xC3\xA9",
                                      "PATH=D:\\bin", "temp=C:\\t"}));
  // A given environment replaces the inherited one; its token goes too.
  EXPECT_EQ(windows_child_environment(inherited, std::map<std::string, std::string>{
                                                     {"b", "2"}, {"A", "1"}, {"vX_aGeNt_ToKeN", "s"}},
                                      {}),
            (std::vector<std::string>{"A=1", "b=2"}));
  EXPECT_TRUE(windows_child_environment({}, std::map<std::string, std::string>{}, {}).empty());
  EXPECT_TRUE(same_windows_variable("Path", "PATH"));
  EXPECT_FALSE(same_windows_variable("Path", "Paths"));
}

}  // namespace
}  // namespace velarix
