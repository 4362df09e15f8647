// The Windows process runner against children whose behaviour the test chooses: this test
// program itself, started with "--vx-test-child MODE ...", acts as the child before any test
// runs (see ChildMode below), plus cmd.exe for a system program found through PATH.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "velarix_agent/platform/children.hpp"
#include "velarix_agent/platform/command_line.hpp"
#include "velarix_agent/platform/output_capture.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string utf8(std::wstring_view w) { return wide::to_utf8(w); }
std::wstring utf16(std::string_view s) { return wide::to_utf16(s); }

// CommandLineToArgvW's reading of a command line, in UTF-8.
std::vector<std::string> system_split(const std::wstring& line) {
  int argc = 0;
  wchar_t** w = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::string> args;
  for (int i = 0; w && i < argc; ++i) args.push_back(utf8(w[i]));
  if (w) ::LocalFree(w);
  return args;
}

std::string self_path() {
  std::wstring p(32768, L'\0');
  p.resize(::GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size())));
  return utf8(p);
}

// ---- The child side -----------------------------------------------------------------------

void put(HANDLE h, std::string_view s) {
  while (!s.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, s.data(), static_cast<DWORD>(std::min<std::size_t>(s.size(), 65536)), &n, nullptr))
      return;
    s.remove_prefix(n);
  }
}

std::string pattern(std::size_t n, char first, int span) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + static_cast<int>(i % span));
  return s;
}

// Starts this program as a grandchild that sleeps, inheriting the standard handles (so it
// also holds the output pipes); returns its pid.
DWORD start_grandchild() {
  std::wstring line = L"\"" + utf16(self_path()) + L"\" --vx-test-child sleep 60000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    ::ExitProcess(90);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

[[noreturn]] void child_main(const std::vector<std::string>& a) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  const std::string& mode = a.at(2);
  auto num = [&](std::size_t i) { return std::strtoull(a.at(i).c_str(), nullptr, 0); };
  if (mode == "exit") {
    ::ExitProcess(static_cast<UINT>(num(3)));
  } else if (mode == "args") {
    for (std::size_t i = 3; i < a.size(); ++i) put(out, a[i] + '\0');
  } else if (mode == "text") {
    put(out, "  Gr\xC3\xBC\xC3\x9F" "e \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\x97\xA5\xE6\x9C\xAC\r\n\r\n");
    put(err, "\xE2\x82\xAC");
  } else if (mode == "write") {
    // Both streams in turns, so a runner reading one at a time would deadlock.
    const std::string o = pattern(num(3), 'a', 26), e = pattern(num(4), '0', 10);
    for (std::size_t i = 0; i < o.size() || i < e.size(); i += 65536) {
      if (i < o.size()) put(out, std::string_view(o).substr(i, 65536));
      if (i < e.size()) put(err, std::string_view(e).substr(i, 65536));
    }
  } else if (mode == "env") {
    for (std::size_t i = 3; i < a.size(); ++i) {
      std::wstring v(32767, L'\0');
      const DWORD n = ::GetEnvironmentVariableW(utf16(a[i]).c_str(), v.data(), static_cast<DWORD>(v.size()));
      put(out, a[i] + (n ? "=" + utf8(std::wstring_view(v.data(), n)) : std::string(" unset")) + "\n");
    }
  } else if (mode == "cwd") {
    std::wstring d(32767, L'\0');
    d.resize(::GetCurrentDirectoryW(static_cast<DWORD>(d.size()), d.data()));
    put(out, utf8(d));
  } else if (mode == "cat") {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) put(out, std::string_view(buf, n));
  } else if (mode == "sleep") {
    ::Sleep(static_cast<DWORD>(num(3)));
  } else if (mode == "tree") {
    // The grandchild's pid goes to a file (the run itself never returns: it times out).
    const DWORD pid = start_grandchild();
    const std::string text = std::to_string(pid);
    HANDLE f = ::CreateFileW(utf16(a.at(3) + ".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    put(f, text);
    ::CloseHandle(f);
    ::MoveFileW(utf16(a.at(3) + ".tmp").c_str(), utf16(a.at(3)).c_str());
    ::Sleep(60000);
  } else if (mode == "console") {
    DWORD list[64];
    const DWORD count = ::GetConsoleProcessList(list, 64);
    const DWORD parent = static_cast<DWORD>(num(3));
    bool has_parent = false;
    for (DWORD i = 0; i < count && i < 64; ++i) has_parent |= list[i] == parent;
    put(out, "console=" + std::to_string(count) + " parent=" + (has_parent ? "1" : "0"));
  } else if (mode == "handle") {
    DWORD flags = 0;
    const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(num(3)));
    put(out, ::GetHandleInformation(h, &flags) ? "valid" : "invalid");
  }
  ::ExitProcess(0);
}

// Runs before main when this program was started as a test child.
struct ChildMode {
  ChildMode() {
    int argc = 0;
    wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!w || argc < 3 || std::wstring_view(w[1]) != L"--vx-test-child") {
      if (w) ::LocalFree(w);
      return;
    }
    std::vector<std::string> a;
    for (int i = 0; i < argc; ++i) a.push_back(utf8(w[i]));
    child_main(a);
  }
} child_mode;

// ---- The parent side ----------------------------------------------------------------------

std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), {self_path(), "--vx-test-child"});
  return args;
}

RunResult run(const std::vector<std::string>& args, RunOptions o = {}) {
  return make_process_runner()->run(child(args), o);
}

// A folder of its own under the Wine prefix's temp folder, removed at the end.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    path = std::filesystem::path(base) /
           (L"vx-process-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(::GetTickCount64()));
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(WindowsProcess, ExitCodesAsTheChildSetThem) {
  const std::vector<std::pair<unsigned long long, int>> cases = {
      {0, 0}, {1, 1}, {42, 42}, {256, 256}, {0x7FFFFFFF, 0x7FFFFFFF},
      {0xC0000005, static_cast<int>(0xC0000005u)}, {0xFFFFFFFF, -1}};
  for (const auto& [set, expected] : cases) {
    EXPECT_EQ(run({"exit", std::to_string(set)}).exit_code, expected) << set;
  }
  // A system program by bare name, through PATH.
  RunOptions o;
  o.creation_flags = CREATE_NO_WINDOW_FLAG;
  EXPECT_EQ(make_process_runner()->run({"cmd", "/c", "exit 7"}, o).exit_code, 7);
  RunResult echo = make_process_runner()->run({"cmd.exe", "/c", "echo hello"}, o);
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_EQ(echo.stdout_bytes, "hello\r\n");
}

TEST(WindowsProcess, CmdReceivesItsCommandTextUnchanged) {
  // Quotes and backslashes in the command text stay as the command wrote them.
  RunOptions o;
  o.creation_flags = CREATE_NO_WINDOW_FLAG;
  auto runner = make_process_runner();
  EXPECT_EQ(runner->run({"cmd.exe", "/c", "echo \"a  b\"& echo c\\\"d"}, o).stdout_bytes,
            "\"a  b\"\r\nc\\\"d\r\n");
  EXPECT_EQ(runner->run({"cmd.exe", "/c", "chcp 65001 >nul && echo \"x  y\""}, o).stdout_bytes,
            "\"x  y\"\r\n");
}

TEST(WindowsProcess, HostileArgumentsArriveUnchanged) {
  const std::vector<std::string> hostile = {
      "", " ", "two words", "tab\there", "\"", "say \"hi\"", "trailing\\", "trailing\\\\",
      "\\\"", "a\\\\\\\"b", "end quote\"", "\"\"\" \\\"\" \\", "& | < > ^ % !",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\xD0\x9F\xD1\x80\xD0\xB8\"\\", "\xF0\x9F\x98\x80"};
  // The system's own splitting of the line...
  std::vector<std::string> argv = {"C:\\Program Files\\x\\tool.exe"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  EXPECT_EQ(system_split(utf16(windows_command_line(argv))), argv);
  // ...and what a started child receives.
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), hostile.begin(), hostile.end());
  std::string expected;
  for (const auto& h : hostile) expected += h + '\0';
  EXPECT_EQ(run(args).stdout_bytes, expected);
}

TEST(WindowsProcess, NonAsciiOutputAsBytesAndAsCommandText) {
  RunResult bytes = run({"text"});
  EXPECT_EQ(bytes.stdout_bytes,
            "  Gr\xC3\xBC\xC3\x9F" "e \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\x97\xA5\xE6\x9C\xAC\r\n\r\n");
  EXPECT_EQ(bytes.stderr_bytes, "\xE2\x82\xAC");
  RunOptions o;
  o.capture = CaptureMode::command_text;
  RunResult text = run({"text"}, o);
  EXPECT_EQ(text.stdout_text, "Gr\xC3\xBC\xC3\x9F" "e \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(text.stderr_text, "\xE2\x82\xAC");
  EXPECT_TRUE(text.stdout_bytes.empty());
}

TEST(WindowsProcess, BothStreamsLargeWithoutDeadlock) {
  const std::size_t out_size = 6u << 20, err_size = 5u << 20;
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run({"write", std::to_string(out_size), std::to_string(err_size)});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.stdout_bytes == pattern(out_size, 'a', 26)) << r.stdout_bytes.size();
  EXPECT_TRUE(r.stderr_bytes == pattern(err_size, '0', 10)) << r.stderr_bytes.size();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(WindowsProcess, OutputBound) {
  RunOptions o;
  o.max_output_bytes = 100000;
  // At the bound is fine; one byte over on either stream fails once the child has ended.
  EXPECT_EQ(run({"write", "100000", "100000"}, o).stdout_bytes.size(), 100000u);
  try {
    run({"write", "10", "100001"}, o);
    ADD_FAILURE() << "no OutputLimitError";
  } catch (const OutputLimitError& e) {
    EXPECT_EQ(e.what(), output_limit_text(self_path(), false, 100000));
  }
  EXPECT_THROW(run({"write", "3000000", "0"}, o), OutputLimitError);
  // The command text is capped as it arrives, whatever the child writes.
  RunOptions t;
  t.capture = CaptureMode::command_text;
  RunResult r = run({"write", "3000000", "0"}, t);
  EXPECT_EQ(*r.stdout_text, command_output_text(pattern(3000000, 'a', 26)));
}

TEST(WindowsProcess, StandardInput) {
  // Without input the child reads NUL: an empty input, at once.
  RunResult none = run({"cat"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.stdout_bytes, "");
  // Given input is written whole and then closed.
  RunOptions o;
  o.input = pattern(3u << 20, 'A', 50) + "\xC3\xA9";
  EXPECT_EQ(run({"cat"}, o).stdout_bytes, *o.input);
  o.input = "";
  EXPECT_EQ(run({"cat"}, o).stdout_bytes, "");
  // A child that never reads its input still ends the run.
  o.input = std::string(4u << 20, 'x');
  EXPECT_EQ(run({"exit", "3"}, o).exit_code, 3);
}

// Waits up to a few seconds for the grandchild's pid the "tree" child writes.
DWORD read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(file);
    DWORD pid = 0;
    if (in >> pid) return pid;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// Opens the grandchild while it runs.
HANDLE open_running(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  EXPECT_NE(h, nullptr) << pid;
  if (h) {
    EXPECT_EQ(::WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  return h;
}

TEST(WindowsProcess, TimeoutEndsChildAndGrandchild) {
  TempFolder tmp;
  const auto file = tmp.path / "pid";
  RunOptions o;
  o.timeout = 4s;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    try {
      run({"tree", file.string()}, o);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  const DWORD pid = read_pid(file);
  if (pid == 0) {
    t.join();
    FAIL() << "no grandchild: " << error;
  }
  HANDLE g = open_running(pid);
  t.join();
  EXPECT_EQ(error, "timed out after 4 seconds");
  // The grandchild held the output pipes too: the run still ended at the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  if (g) {
    EXPECT_EQ(::WaitForSingleObject(g, 10000), WAIT_OBJECT_0);
    ::CloseHandle(g);
  }
  // No time at all: killed straight after the start.
  o.timeout = 0ms;
  EXPECT_THROW(run({"sleep", "60000"}, o), TimeoutError);
}

TEST(WindowsProcess, KillAllChildrenEndsRunsAndRefusesStarts) {
  TempFolder tmp;
  const auto file = tmp.path / "pid";
  RunOptions o;
  o.timeout = 60s;
  std::optional<RunResult> result;
  std::string error;
  std::thread t([&] {
    try {
      result = run({"tree", file.string()}, o);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  const DWORD pid = read_pid(file);
  if (pid == 0) {
    t.join();
    FAIL() << "no grandchild: " << error;
  }
  HANDLE g = open_running(pid);
  kill_all_children();
  t.join();
  ASSERT_TRUE(result) << error;
  EXPECT_EQ(result->exit_code, 1);
  if (g) {
    EXPECT_EQ(::WaitForSingleObject(g, 10000), WAIT_OBJECT_0);
    ::CloseHandle(g);
  }
  EXPECT_TRUE(children_stopped());
  EXPECT_THROW(run({"exit", "0"}), std::runtime_error);
  reset_children_for_tests();
  EXPECT_FALSE(children_stopped());
  EXPECT_EQ(run({"exit", "5"}).exit_code, 5);
}

TEST(WindowsProcess, EnvironmentWithoutTheToken) {
  // Windows names have no case: the token is removed whatever case it was set in.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"Vx_Agent_Token", L"secret"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VX_TEST_INHERITED", L"in\u00e9"));
  RunOptions o;
  o.env_extra = {{"VX_TEST_EXTRA", "\xC3\xA9 x"}, {"vx_test_inherited", "replaced"}, {"vx_agent_token", "y"}};
  EXPECT_EQ(run({"env", "VX_AGENT_TOKEN", "VX_TEST_INHERITED", "VX_TEST_EXTRA"}, o).stdout_bytes,
            "VX_AGENT_TOKEN unset\nVX_TEST_INHERITED=replaced\nVX_TEST_EXTRA=\xC3\xA9 x\n");
  // A given environment replaces the inherited one (the program is still found).
  RunOptions given;
  given.env = std::map<std::string, std::string>{{"ONLY", "1"}, {"VX_AGENT_TOKEN", "s"}};
  EXPECT_EQ(run({"env", "ONLY", "VX_TEST_INHERITED", "VX_AGENT_TOKEN"}, given).stdout_bytes,
            "ONLY=1\nVX_TEST_INHERITED unset\nVX_AGENT_TOKEN unset\n");
  ::SetEnvironmentVariableW(L"VX_AGENT_TOKEN", nullptr);
  ::SetEnvironmentVariableW(L"VX_TEST_INHERITED", nullptr);
}

TEST(WindowsProcess, WorkingFolder) {
  TempFolder tmp;
  const auto dir = tmp.path / L"d\u00efr with space";
  std::filesystem::create_directories(dir);
  RunOptions o;
  o.cwd = dir;
  const std::string got = run({"cwd"}, o).stdout_bytes;
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(utf16(got)), dir)) << got;
}

TEST(WindowsProcess, ProgramsThatCannotStart) {
  auto runner = make_process_runner();
  EXPECT_THROW(runner->run({"vx-no-such-program-here"}, {}), std::system_error);
  EXPECT_THROW(runner->run({"C:\\no\\such\\folder\\prog.exe"}, {}), std::system_error);
  EXPECT_THROW(runner->run({}, {}), std::invalid_argument);
  EXPECT_THROW(runner->run({"cmd", std::string("a\0b", 3)}, {}), std::invalid_argument);
}

TEST(WindowsProcess, ChildInheritsOnlyItsOwnHandles) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE ev = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(ev));
  EXPECT_EQ(run({"handle", value}).stdout_bytes, "invalid");
  ::CloseHandle(ev);
}

TEST(WindowsProcess, NoWindowFlagGivesTheChildItsOwnConsole) {
  const auto self = std::to_string(::GetCurrentProcessId());
  RunOptions o;
  o.creation_flags = CREATE_NO_WINDOW_FLAG;
  const std::string with_flag = run({"console", self}, o).stdout_bytes;
  const std::string without = run({"console", self}).stdout_bytes;
  // With the flag the child has a console of its own, without a window and without us.
  EXPECT_EQ(with_flag.substr(0, 8), "console=");
  EXPECT_NE(with_flag, "console=0 parent=0");
  EXPECT_NE(with_flag.find("parent=0"), std::string::npos) << with_flag;
  // Without it the child shares our console, when we have one.
  DWORD list[8];
  if (::GetConsoleProcessList(list, 8) > 0) {
    EXPECT_NE(without.find("parent=1"), std::string::npos) << without;
  }
  RecordProperty("with_flag", with_flag);
  RecordProperty("without_flag", without);
}

TEST(WindowsProcess, AwaitedRunsLeaveTheLoopFree) {
  asio::io_context io;
  int ticks = 0;
  bool done = false;
  std::optional<RunResult> result;
  std::string timeout_error;
  auto runner = make_process_runner();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Arguments are built outside the co_await expressions (g++ 12 and temporaries).
        auto write_args = child({"write", "1000", "10"});
        RunOptions plain;
        auto first = runner->run_async(std::move(write_args), plain);
        result = co_await std::move(first);
        // The loop ticks while a child sleeps.
        auto sleep_args = child({"sleep", "1500"});
        auto second = runner->run_async(std::move(sleep_args), plain);
        co_await std::move(second);
        RunOptions short_time;
        short_time.timeout = 1s;
        auto long_args = child({"sleep", "60000"});
        try {
          auto third = runner->run_async(std::move(long_args), short_time);
          co_await std::move(third);
        } catch (const TimeoutError& e) {
          timeout_error = e.what();
        }
        RunOptions with_input;
        with_input.input = "x";
        auto cat_args = child({"cat"});
        try {
          auto fourth = runner->run_async(std::move(cat_args), with_input);
          co_await std::move(fourth);
        } catch (const std::invalid_argument&) {
          done = true;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!done) {
          t.expires_after(50ms);
          co_await t.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_bytes, pattern(1000, 'a', 26));
  EXPECT_EQ(result->stderr_bytes, pattern(10, '0', 10));
  EXPECT_EQ(timeout_error, "timed out after 1 seconds");
  EXPECT_TRUE(done);
  EXPECT_GE(ticks, 10);  // 2.5 s of children; the ticks are only loosely counted
}

}  // namespace
}  // namespace velarix
