// Child processes on Windows: CreateProcessW with the command line quoted from the argument
// vector (never a shell), each child in its own job object so a time-out ends the whole tree,
// both output pipes read to the end together with the exit through overlapped I/O on one
// thread. Each child inherits only its own three standard handles.
//
// An awaited run is the blocking run on the worker pool (run_blocking): the event loop is
// never blocked, and the time-out bounds how long a pool thread is held.
#include <boost/asio/awaitable.hpp>  // before <windows.h>: Asio includes <winsock2.h> first

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/children.hpp"
#include "velarix_agent/platform/command_line.hpp"
#include "velarix_agent/platform/output_capture.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/stream_collector.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix {
namespace {

namespace asio = boost::asio;
using runner::StreamCollector;
using runner::timeout_text;

// The exit code a child killed by a time-out or a stop is given.
constexpr UINT KILLED_EXIT_CODE = 1;

// The job objects of the children started and not yet finished. A job stays here until its
// run is over and is only closed after it left, so kill_all_children() never uses a closed
// (or reused) handle.
struct Children {
  std::mutex mutex;
  std::set<HANDLE> jobs;
  bool stopped = false;
};
Children& children() {
  static Children* c = new Children();  // never destroyed: children may end during exit
  return *c;
}

[[noreturn]] void throw_error(DWORD err, const std::string& what) {
  throw std::system_error(static_cast<int>(err), std::system_category(), what);
}
[[noreturn]] void throw_last_error(const std::string& what) { throw_error(::GetLastError(), what); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

bool is_file(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The file to start: a name with a folder in it as it is (or with ".exe" added when that is
// what exists), a bare name looked up in the folders of the agent's own PATH, as given and
// then with ".exe" added. Never the current folder unless PATH names it.
std::wstring resolve_program(const std::string& name) {
  const std::wstring w = wide::to_utf16(name);
  auto with_exe = [](const std::wstring& p) -> std::optional<std::wstring> {
    if (is_file(p)) return p;
    if (is_file(p + L".exe")) return p + L".exe";
    return std::nullopt;
  };
  if (w.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto p = with_exe(w)) return *p;
    throw_error(ERROR_FILE_NOT_FOUND, name);
  }
  std::wstring path(32767, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (auto p = with_exe(dir + w)) return *p;
  }
  throw_error(ERROR_FILE_NOT_FOUND, name);
}

// The environment block: "NAME=value" entries, each ended by a NUL, then one more NUL.
std::wstring environment_block(const RunOptions& o) {
  std::vector<std::string> inherited;
  if (!o.env) {
    wchar_t* strings = ::GetEnvironmentStringsW();
    if (strings) {
      for (const wchar_t* e = strings; *e; e += std::wcslen(e) + 1) inherited.push_back(wide::to_utf8(e));
      ::FreeEnvironmentStringsW(strings);
    }
  }
  std::wstring block;
  for (const auto& entry : windows_child_environment(inherited, o.env, o.env_extra)) {
    block += wide::to_utf16(entry);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A pipe whose parent end does overlapped I/O (anonymous pipes cannot), the child's end
// plain. Both start non-inheritable; the child's end is made inheritable only while its
// child is created.
struct Pipe {
  Handle parent, child;
};
Pipe make_pipe(bool parent_reads) {
  static std::atomic<unsigned long> counter{0};
  wchar_t name[128];
  std::swprintf(name, 128, L"\\\\.\\pipe\\velarix-agent-%lu-%lu-%llu", ::GetCurrentProcessId(),
                ++counter, static_cast<unsigned long long>(::GetTickCount64()));
  Pipe p;
  // The first instance only: a pipe of that name made by another process is never used.
  p.parent.reset(::CreateNamedPipeW(
      name,
      (parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
      65536, 0, nullptr));
  if (!p.parent) throw_last_error("CreateNamedPipeW");
  p.child.reset(::CreateFileW(name, parent_reads ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ,
                              0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.child) throw_last_error("CreateFileW (pipe)");
  return p;
}

// A started child: its process, its job and the parent's ends of its pipes. Until the run is
// over the job is registered; destruction ends whatever still runs in the job and leaves the
// registry before the job is closed.
struct Child {
  Handle process, job;
  Handle in, out, err;
  bool exited = false;

  Child() = default;
  Child(Child&&) = default;
  ~Child() {
    if (!job) return;
    if (!exited) {
      ::TerminateJobObject(job.get(), KILLED_EXIT_CODE);
      ::WaitForSingleObject(process.get(), 5000);
    }
    std::lock_guard lock(children().mutex);
    children().jobs.erase(job.get());
  }
  void kill() {
    ::TerminateJobObject(job.get(), KILLED_EXIT_CODE);
    ::WaitForSingleObject(process.get(), 5000);  // the killed child ends at once
  }
  bool check_exited() {
    if (!exited && ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) exited = true;
    return exited;
  }
  int exit_code() const {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return -1;
    return static_cast<int>(code);  // the 32 bits the child set, as an int
  }
};

Handle make_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) throw_last_error("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    throw_last_error("SetInformationJobObject");
  return job;
}

Child spawn(const std::vector<std::string>& argv, const RunOptions& o) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos)
      throw std::invalid_argument("an argument contains a NUL character");
  std::wstring line = wide::to_utf16(windows_command_line(argv));
  const std::wstring program = resolve_program(argv[0]);
  const std::wstring env = environment_block(o);
  const std::wstring cwd = o.cwd ? o.cwd->wstring() : std::wstring();

  Pipe out = make_pipe(true), err = make_pipe(true);
  Pipe in;
  if (o.input) {
    in = make_pipe(false);
  } else {
    in.child.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in.child) throw_last_error("CreateFileW (NUL)");
  }
  HANDLE inherited[3] = {in.child.get(), out.child.get(), err.child.get()};

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    throw_last_error("InitializeProcThreadAttributeList");
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } list_guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
    throw_last_error("UpdateProcThreadAttribute");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inherited[0];
  si.StartupInfo.hStdOutput = inherited[1];
  si.StartupInfo.hStdError = inherited[2];
  si.lpAttributeList = attributes;
  const DWORD flags = o.creation_flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                      CREATE_SUSPENDED;

  Child c;
  c.job = make_job();
  PROCESS_INFORMATION pi{};
  {
    // Started and registered under one lock, so kill_all_children() misses no child. The
    // child's ends are inheritable only inside it: another child of this runner cannot take
    // them even where the handle list is not honoured.
    std::lock_guard lock(children().mutex);
    if (children().stopped) throw std::runtime_error("the agent is stopping");
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                     const_cast<wchar_t*>(env.data()), cwd.empty() ? nullptr : cwd.c_str(),
                                     &si.StartupInfo, &pi);
    const DWORD create_error = ::GetLastError();
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!ok) throw_error(create_error, argv[0]);
    c.process.reset(pi.hProcess);
    Handle thread(pi.hThread);
    if (!::AssignProcessToJobObject(c.job.get(), pi.hProcess)) {
      const DWORD e = ::GetLastError();
      ::TerminateProcess(pi.hProcess, KILLED_EXIT_CODE);
      ::WaitForSingleObject(pi.hProcess, 5000);
      c.job.reset();
      throw_error(e, "AssignProcessToJobObject");
    }
    children().jobs.insert(c.job.get());
    ::ResumeThread(thread.get());
  }
  c.in = std::move(in.parent);
  c.out = std::move(out.parent);
  c.err = std::move(err.parent);
  return c;  // the child's ends close here: the child holds its own copies
}

// One overlapped operation at a time on a parent's pipe end. A pending operation is
// cancelled and waited for before the buffer or the handle goes.
class PipeIo {
 public:
  explicit PipeIo(Handle h) : h_(std::move(h)), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_) throw_last_error("CreateEventW");
    if (!h_) open_ = false;
  }
  PipeIo(const PipeIo&) = delete;
  PipeIo& operator=(const PipeIo&) = delete;
  ~PipeIo() { close(); }

  bool open() const { return open_; }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  // Starts a read of up to buf.size() bytes unless one is pending.
  void start_read() {
    if (!open_ || pending_) return;
    reset_overlapped();
    buf_.resize(65536);
    if (::ReadFile(h_.get(), buf_.data(), static_cast<DWORD>(buf_.size()), nullptr, &ov_) ||
        ::GetLastError() == ERROR_IO_PENDING)
      pending_ = true;
    else
      close();  // a broken pipe: the writers are gone
  }
  // Starts writing data (which must stay valid until it completed) unless a write is pending.
  void start_write(const char* p, std::size_t n) {
    if (!open_ || pending_) return;
    reset_overlapped();
    if (::WriteFile(h_.get(), p, static_cast<DWORD>(n), nullptr, &ov_) ||
        ::GetLastError() == ERROR_IO_PENDING)
      pending_ = true;
    else
      close();  // the child no longer reads
  }
  // The bytes of a finished operation, or nothing while it is still running. A failed
  // operation (end of file, broken pipe) closes the stream.
  std::optional<DWORD> collect() {
    if (!pending_) return std::nullopt;
    DWORD n = 0;
    if (::GetOverlappedResult(h_.get(), &ov_, &n, FALSE)) {
      pending_ = false;
      return n;
    }
    if (::GetLastError() == ERROR_IO_INCOMPLETE) return std::nullopt;
    pending_ = false;
    close();
    return std::nullopt;
  }
  const char* data() const { return buf_.data(); }

  void close() {
    if (pending_) {
      DWORD n = 0;
      ::CancelIoEx(h_.get(), &ov_);
      ::GetOverlappedResult(h_.get(), &ov_, &n, TRUE);
      pending_ = false;
    }
    open_ = false;
    h_.reset();
  }

 private:
  void reset_overlapped() {
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    ::ResetEvent(event_.get());
  }
  Handle h_;
  Handle event_;
  OVERLAPPED ov_{};
  std::vector<char> buf_;
  bool open_ = true;
  bool pending_ = false;
};

class WindowsRunner : public ProcessRunner {
 public:
  RunResult run(const std::vector<std::string>& argv, const RunOptions& o) override {
    const auto deadline = std::chrono::steady_clock::now() + o.timeout;
    Child c = spawn(argv, o);
    StreamCollector out_c(o, true), err_c(o, false);
    PipeIo out(std::move(c.out)), err(std::move(c.err));
    PipeIo in(std::move(c.in));
    std::size_t input_done = 0;
    if (in.open() && o.input->empty()) in.close();
    while (out.open() || err.open() || !c.exited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        c.kill();
        c.check_exited();
        throw TimeoutError(timeout_text(o.timeout));
      }
      out.start_read();
      err.start_read();
      if (in.open() && !in.pending()) {
        const std::string& input = *o.input;
        in.start_write(input.data() + input_done, std::min<std::size_t>(input.size() - input_done, 65536));
      }
      HANDLE waits[4];
      DWORD n = 0;
      if (!c.exited) waits[n++] = c.process.get();
      if (out.pending()) waits[n++] = out.event();
      if (err.pending()) waits[n++] = err.event();
      if (in.pending()) waits[n++] = in.event();
      if (n == 0) continue;
      const DWORD r = ::WaitForMultipleObjects(
          n, waits, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 60000)));
      if (r == WAIT_FAILED) throw_last_error("WaitForMultipleObjects");
      if (auto got = out.collect()) out_c.write(out.data(), *got);
      if (auto got = err.collect()) err_c.write(err.data(), *got);
      if (auto got = in.collect()) {
        input_done += *got;
        if (input_done >= o.input->size()) in.close();
      }
      c.check_exited();
    }
    RunResult r;
    r.exit_code = c.exit_code();
    out_c.finish(r, argv[0]);
    err_c.finish(r, argv[0]);
    return r;
  }

  asio::awaitable<RunResult> run_async(std::vector<std::string> argv, RunOptions o) override {
    if (o.input) throw std::invalid_argument("an awaited run takes no input");
    // The runner is stateless: the job needs nothing of this object.
    auto job = [argv = std::move(argv), o = std::move(o)] { return WindowsRunner().run(argv, o); };
    co_return co_await run_blocking(std::move(job));
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> make_process_runner() { return std::make_shared<WindowsRunner>(); }

void kill_all_children() {
  std::lock_guard lock(children().mutex);
  children().stopped = true;
  for (HANDLE job : children().jobs) ::TerminateJobObject(job, KILLED_EXIT_CODE);
}

bool children_stopped() {
  std::lock_guard lock(children().mutex);
  return children().stopped;
}

void reset_children_for_tests() {
  std::lock_guard lock(children().mutex);
  children().stopped = false;
}

}  // namespace velarix
