// The process and system information facility on Windows: the native interfaces (memory and
// processor counters, the Tool Help process snapshot, the IP Helper tables, the Service
// Control Manager, Terminal Services sessions), wide entry points only, UTF-8 at the seam.
// The figures mean what they mean on Linux (see the Linux facility); the conversions live
// in platform/windows_facility_parse.cpp.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <lmcons.h>
#include <powrprof.h>
#include <psapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <winsvc.h>
#include <wtsapi32.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/windows/wide.hpp"
#include "velarix_agent/platform/windows_facility_parse.hpp"

namespace velarix {
namespace {

namespace wf = windows_facility;

// Access denied becomes its own exception type, with the system's wording appended by hand; other
// codes become a std::system_error that keeps the number in code(), so a caller can still tell
// them apart.
[[noreturn]] void throw_win32(DWORD code, const std::string& what) {
  if (code == ERROR_ACCESS_DENIED) throw AccessDenied(what + ": " + wide::error_text(code));
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

// Reads the calling thread's last-error value, which a later API call may overwrite, so it belongs
// directly after the call that failed.
[[noreturn]] void throw_last_error(const std::string& what) { throw_win32(::GetLastError(), what); }

// A kernel handle closed when its owner goes.
class Handle {
 public:
  Handle() = default;
  // CreateToolhelp32Snapshot reports failure as INVALID_HANDLE_VALUE, OpenProcess as null. Folding
  // both into null lets one bool test serve either source and keeps the pseudo value away from
  // CloseHandle.
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  // Assigning to an empty Handle makes no API call, so GetLastError still describes the
  // OpenProcess that produced the new value; processes_with_skips() and open_process() rely on
  // this when they retry with fewer rights. The self-assignment test stops an object from closing
  // the handle it goes on holding.
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      if (h_) ::CloseHandle(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() {
    if (h_) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// Service Control Manager handles need CloseServiceHandle instead of CloseHandle, hence a type
// apart from Handle. It can be neither copied nor moved, so the handle is closed in the scope that
// opened it.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

std::uint64_t ticks_of(const FILETIME& ft) { return wf::filetime_ticks(ft.dwLowDateTime, ft.dwHighDateTime); }

// For measuring intervals between process samples: setting the system clock does not disturb it.
// The value has no meaning as a date.
double seconds_now_monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double seconds_now_wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Winsock set up once for the name resolution; left set up for the life of the process.
void ensure_winsock() {
  // The function-local static makes WSAStartup run once even when several threads get here
  // together. Its outcome is not passed on to the caller.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)ready;
}

// Critical-error dialogs (a drive without a medium) are never shown while a drive is asked.
class QuietDriveErrors {
 public:
  // The error mode belongs to the current thread, so an object of this class has to be destroyed
  // on the thread that made it. The former mode is kept in old_ and put back by the destructor.
  QuietDriveErrors() { ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
  ~QuietDriveErrors() { ::SetThreadErrorMode(old_, nullptr); }

 private:
  DWORD old_ = 0;
};

// A NUL-terminated wide text of a fixed-size field.
std::string utf8_of(const wchar_t* text) { return text ? wide::to_utf8(std::wstring_view(text)) : std::string(); }

// `addr` points at the bare address bytes (in_addr or in6_addr), not at a socket address, so an
// IPv6 scope cannot appear in the text; numeric_host() is the variant that keeps it. The IPv6
// buffer length is large enough for IPv4 as well.
std::optional<std::string> numeric_address(int family, const void* addr) {
  wchar_t text[INET6_ADDRSTRLEN] = {};
  if (!::InetNtopW(family, const_cast<void*>(addr), text, INET6_ADDRSTRLEN)) return std::nullopt;
  return utf8_of(text);
}

// A socket address as text with its scope ("fe80::1%12"), as GetNameInfoW writes it.
std::optional<std::string> numeric_host(const SOCKADDR* sa, int length) {
  wchar_t host[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address itself instead of asking the resolver for a name, so no
  // name lookup is made.
  if (::GetNameInfoW(sa, length, host, NI_MAXHOST, nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
  return utf8_of(host);
}

// The image name of an open process ("cmd.exe"); nullopt when the system will not tell.
std::optional<std::string> image_name(HANDLE process) {
  // The buffer doubles on each refusal for size: 260, 520, 1040, then 2080 characters, after which
  // the name counts as unavailable. On success `size` excludes the terminating NUL, so resizing to
  // it leaves just the path.
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 4; ++i) {
    DWORD size = static_cast<DWORD>(buf.size());
    if (::QueryFullProcessImageNameW(process, 0, buf.data(), &size)) {
      buf.resize(size);
      return wf::path_base_name(wide::to_utf8(buf));
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

// The name the Tool Help process snapshot gives one pid; nullopt when it is not listed.
std::optional<std::string> snapshot_name(DWORD pid) {
  // The snapshot covers the whole system and is scanned entry by entry, which costs far more than
  // asking an open handle; name() therefore comes here only after image_name() has given nothing.
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return std::nullopt;
  PROCESSENTRY32W pe{};
  // The API requires the structure size to be filled in beforehand; Process32FirstW fails without
  // it.
  pe.dwSize = sizeof pe;
  for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok; ok = ::Process32NextW(snap.get(), &pe))
    if (pe.th32ProcessID == pid) return utf8_of(pe.szExeFile);
  return std::nullopt;
}

// The system's idle process (pid 0) is listed under this name.
constexpr const char* IDLE_PROCESS_NAME = "System Idle Process";

// Whether an open process has ended: its handle is signalled. A handle without the waiting
// right falls back to the exit code (which cannot tell an exit code of 259 from running).
bool has_exited(HANDLE process) {
  // A zero timeout polls without blocking. Any answer other than signalled or timed out means the
  // wait itself failed, and then the exit code decides; if that cannot be read either, the process
  // counts as still running.
  const DWORD r = ::WaitForSingleObject(process, 0);
  if (r == WAIT_OBJECT_0) return true;
  if (r == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  return ::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

// A process opened for inspection and ending. The handle pins the process: Windows does
// not give its pid to another process while a handle is open.
class WindowsProcessHandle : public ProcessHandle {
 public:
  // `can_end` tells whether the handle was opened with the right to terminate. It is fixed at
  // opening, so end() can refuse without trying.
  WindowsProcessHandle(std::int64_t pid, Handle h, bool can_end)
      : pid_(pid), h_(std::move(h)), can_end_(can_end) {}
  std::int64_t pid() const override { return pid_; }

  std::string name() override {
    if (pid_ == 0) return IDLE_PROCESS_NAME;
    // Checked before and again after the snapshot, because the process may end in between. The
    // second check runs ahead of the test for a missing name. As the open handle pins the pid, a
    // snapshot entry with that pid cannot belong to a newer process.
    check_alive();
    if (auto n = image_name(h_.get())) return std::move(*n);
    // Some system processes ("System", "Registry") have no image path to give.
    auto n = snapshot_name(static_cast<DWORD>(pid_));
    check_alive();
    if (!n) throw NoSuchProcess(pid_);
    return std::move(*n);
  }

  // There are two outcomes: an ended process throws NoSuchProcess, and anything else is "running".
  // No sleeping or suspended state is worked out.
  std::string status() override {
    if (pid_ != 0) check_alive();
    return "running";
  }

  // Both requests end in TerminateProcess, so terminate() gives the process no chance to clean up,
  // just like kill().
  void terminate() override { end(); }
  void kill() override { end(); }

  bool wait_for(std::chrono::milliseconds timeout) override {
    if (!h_) {  // the idle process never ends
      std::this_thread::sleep_for(timeout);
      return false;
    }
    // Negative timeouts become a poll. Large ones stop at INFINITE - 1 (4294967294 ms, about 49.7
    // days), so a long timeout can neither wrap in the cast to DWORD nor turn into a wait without
    // end.
    const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
    DWORD r = ::WaitForSingleObject(h_.get(), static_cast<DWORD>(ms));
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_TIMEOUT) return false;
    // Reached when the wait fails, as it does for a handle that open_process() could get only
    // without the SYNCHRONIZE right.
    throw_last_error("wait for pid " + std::to_string(pid_));
  }

 private:
  void check_alive() {
    if (h_ && has_exited(h_.get())) throw NoSuchProcess(pid_);
  }
  void end() {
    // Covers the idle process, which has no handle, and handles opened without the right to
    // terminate. It comes before the liveness check, so such a handle reports denial even if its
    // process has ended.
    if (!h_ || !can_end_) throw AccessDenied("access denied (pid=" + std::to_string(pid_) + ")");
    check_alive();  // an ended process is gone, whatever TerminateProcess would answer
    if (::TerminateProcess(h_.get(), 1)) return;
    // Saved at once, since has_exited() makes further API calls that may overwrite the last-error
    // value.
    const DWORD err = ::GetLastError();
    // Ending a process that is already on its way out is refused: it has gone.
    if (has_exited(h_.get())) throw NoSuchProcess(pid_);
    if (err == ERROR_ACCESS_DENIED) throw AccessDenied("access denied (pid=" + std::to_string(pid_) + ")");
    throw_win32(err, "terminate pid " + std::to_string(pid_));
  }

  std::int64_t pid_;
  Handle h_;  // empty for the idle process
  bool can_end_;
};

// Account names by SID, kept across listings: found names for a minute, misses for five
// seconds (LookupAccountSidW may ask a domain controller).
class AccountNames {
 public:
  // Gives the account name, the SID's own text when the account cannot be looked up, or "" when
  // the SID has no text form. There is no lock inside: the caller must serialise the calls, as the
  // process listing does with proc_mutex_.
  std::string name(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "";
    std::string key = utf8_of(text);
    ::LocalFree(text);
    const auto now = std::chrono::steady_clock::now();
    if (auto it = by_sid_.find(key); it != by_sid_.end()) {
      const auto age = now - it->second.when;
      // A found name is reused at 59 seconds and looked up again at 60; a miss is reused at 4
      // seconds and retried at 5. An expired entry stays in the map until the new result
      // overwrites it.
      if (age < (it->second.found ? std::chrono::seconds(60) : std::chrono::seconds(5))) return it->second.name;
    }
    // The entry starts out as a miss named by its SID, so a failed lookup needs no extra step.
    // `now` was taken before the lookup, so the time a slow lookup takes counts towards the
    // entry's age.
    Entry e{key, false, now};
    if (auto n = lookup(sid)) {
      e.name = std::move(*n);
      e.found = true;
    }
    // The test runs before the insertion, so the map can reach 4097 entries; the next name that
    // has to be looked up then empties it and starts over. Losing the cache costs only repeated
    // lookups.
    if (by_sid_.size() > 4096) by_sid_.clear();  // a bound, whatever the machine holds
    return (by_sid_[key] = std::move(e)).name;
  }

 private:
  static std::optional<std::string> lookup(PSID sid) {
    std::wstring user(256, L'\0'), domain(256, L'\0');
    for (int i = 0; i < 3; ++i) {
      DWORD u = static_cast<DWORD>(user.size()), d = static_cast<DWORD>(domain.size());
      SID_NAME_USE use;
      if (::LookupAccountSidW(nullptr, sid, user.data(), &u, domain.data(), &d, &use)) {
        // On success the two counts exclude the terminating NUL, so they are the text lengths. On
        // a refusal for size they are the lengths needed, which is how the growth below uses them.
        user.resize(u);
        domain.resize(d);
        return wf::account_text(wide::to_utf8(domain), wide::to_utf8(user));
      }
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
      // Taking the larger of the needed length and twice the present one makes both buffers grow
      // on each retry, even when only one of them was too short.
      user.resize(std::max<std::size_t>(u, user.size() * 2));
      domain.resize(std::max<std::size_t>(d, domain.size() * 2));
    }
    return std::nullopt;
  }
  struct Entry {
    std::string name;
    bool found = false;
    std::chrono::steady_clock::time_point when;
  };
  std::unordered_map<std::string, Entry> by_sid_;
};

// The user of a process's token ("DOMAIN\\user"); nullopt when the token is refused.
std::optional<std::string> process_user(HANDLE process, AccountNames& names) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  // The first query is expected to fail; it is made for the size it writes. A size still 0
  // afterwards means the query failed for another reason.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return std::nullopt;
  // The SID lies inside `buf` and is only pointed to by TOKEN_USER, so the buffer has to live
  // until the name has been found.
  std::string name = names.name(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  if (name.empty()) return std::nullopt;
  return name;
}

// A whole table of GetExtendedTcpTable / GetExtendedUdpTable: asked for its size, then
// read, again while it grows in between; nullopt when the protocol is not there.
template <typename Fetch>
std::optional<std::vector<unsigned char>> read_table(Fetch fetch, const char* what) {
  // The empty buffer makes the first attempt a pure size query, which leaves up to seven attempts
  // at reading. The returned vector may be longer than the table, so callers go by the table's own
  // row count, not by the vector's size.
  std::vector<unsigned char> buf;
  DWORD size = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD rc = fetch(buf.empty() ? nullptr : buf.data(), &size);
    if (rc == NO_ERROR) return buf;
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      // Room is added for rows that appear before the next call: a reported 8000 bytes gives 8000
      // + 1000 + 1024 = 10024. `size` must then be set to the real buffer length, because the API
      // takes it as its limit.
      buf.assign(size + size / 8 + 1024, 0);
      size = static_cast<DWORD>(buf.size());
      continue;
    }
    if (rc == ERROR_NOT_SUPPORTED) return std::nullopt;  // no such protocol (IPv6 off)
    throw_win32(rc, what);
  }
  throw std::runtime_error(std::string(what) + ": the table kept growing");
}

// Port 0 is taken to mean that this side has no endpoint, so the field stays empty instead of
// showing a wildcard address with port 0. An address that cannot be written as text has the same
// result.
std::optional<SocketAddress> socket_address(int family, const void* addr, DWORD port_dw) {
  const int port = wf::table_port(port_dw);
  if (port == 0) return std::nullopt;
  auto ip = numeric_address(family, addr);
  if (!ip) return std::nullopt;
  return SocketAddress{std::move(*ip), port};
}

// One process's counters at one listing. `created` identifies the process behind a pid, as pids
// are reused, and `when` is in monotonic seconds, so two samples give processor time over elapsed
// time.
struct ProcessSample {
  std::uint64_t created = 0;
  std::uint64_t cpu = 0;  // kernel + user, 100-ns intervals
  double when = 0.0;
};

// Most queries ask the system afresh and keep nothing. Three figures need memory between calls,
// each under its own mutex: the last processor times, the boot time, and the per-process samples
// with the account names. A slow process listing therefore does not hold up cpu_percent() or
// boot_time().
class WindowsFacility : public SystemFacility {
 public:
  WindowsFacility() {
    ensure_winsock();
    // Takes the baseline for the first cpu_percent(), which then covers the time since
    // construction. If the read fails, the baseline stays zero-initialised and construction still
    // succeeds.
    if (auto t = system_times()) prev_cpu_ = *t;
  }

  MemoryInfo virtual_memory() override {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    if (!::GlobalMemoryStatusEx(&m)) throw_last_error("GlobalMemoryStatusEx");
    MemoryInfo out;
    out.total = m.ullTotalPhys;
    // The cap keeps the unsigned subtraction for `used` from wrapping. With 16 GiB in total and 4
    // GiB available, `used` is 12 GiB and `percent` is 75.0.
    out.available = std::min(m.ullAvailPhys, m.ullTotalPhys);
    out.free = out.available;
    out.used = out.total - out.available;
    out.percent = out.total ? round_to(double(out.used) / double(out.total) * 100.0, 1) : 0.0;
    return out;
  }

  double cpu_percent() override {
    auto now = system_times();
    if (!now) throw_last_error("GetSystemTimes");
    std::lock_guard lock(cpu_mutex_);
    const wf::SystemTimes prev = prev_cpu_;
    // The new reading replaces the baseline, so each call measures from the previous call,
    // whichever thread made it. Two independent callers therefore shorten each other's interval.
    prev_cpu_ = *now;
    return wf::system_cpu_percent(prev, *now);
  }

  std::optional<int> cpu_count_logical() override {
    // Counts across all processor groups; a group holds at most 64 logical processors. The
    // GetSystemInfo fallback below sees only the current group.
    const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n > 0) return static_cast<int>(n);
    SYSTEM_INFO si;
    ::GetSystemInfo(&si);
    if (si.dwNumberOfProcessors == 0) return std::nullopt;
    return static_cast<int>(si.dwNumberOfProcessors);
  }

  std::optional<int> cpu_count_physical() override {
    DWORD size = 0;
    ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
    // A refusal for size writes the new length into `size`, so the next round allocates exactly
    // what is asked for. On success `size` is the number of bytes written, which is the extent
    // handed to the counting function.
    for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
      std::vector<unsigned char> buf(size);
      if (::GetLogicalProcessorInformationEx(
              RelationProcessorCore, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buf.data()),
              &size)) {
        const int cores = wf::count_processor_cores(buf.data(), size);
        if (cores <= 0) return std::nullopt;
        return cores;
      }
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    }
    return std::nullopt;
  }

  std::optional<double> cpu_freq_mhz() override {
    // The layout CallNtPowerInformation(ProcessorInformation) writes, one per processor.
    struct ProcessorPowerInformation {
      // The system fills this memory directly, so the order and the 32-bit width of these six
      // fields must stay as they are: 24 bytes for each processor.
      ULONG Number, MaxMhz, CurrentMhz, MhzLimit, MaxIdleState, CurrentIdleState;
    };
    const int n = cpu_count_logical().value_or(0);
    if (n > 0) {
      std::vector<ProcessorPowerInformation> info(static_cast<std::size_t>(n));
      const LONG status = ::CallNtPowerInformation(
          ProcessorInformation, nullptr, 0, info.data(), static_cast<ULONG>(info.size() * sizeof info[0]));
      // Zero is the NTSTATUS for success. On any other status, or when no average comes out,
      // control falls through to the registry figure.
      if (status == 0) {
        std::vector<std::uint32_t> mhz;
        for (const auto& p : info) mhz.push_back(p.CurrentMhz);
        if (auto avg = wf::average_mhz(mhz)) return avg;
      }
    }
    // The figure the firmware gave at start-up.
    DWORD mhz = 0, bytes = sizeof mhz;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"~MHz",
                       RRF_RT_REG_DWORD, nullptr, &mhz, &bytes) == ERROR_SUCCESS &&
        mhz > 0)
      return double(mhz);
    return std::nullopt;
  }

  double boot_time() override {
    const double uptime = double(::GetTickCount64()) / 1000.0;
    const double now = seconds_now_wall();
    std::lock_guard lock(boot_mutex_);
    // The previous answer goes in together with fresh readings, and the result is kept for the
    // next call. Uptime and wall clock are read separately, so a plain difference would vary
    // slightly from call to call. On the first call boot_ is empty.
    boot_ = wf::stable_boot_time(boot_, now, uptime);
    return *boot_;
  }

  std::vector<Partition> disk_partitions(bool all) override {
    std::wstring drives(256, L'\0');
    for (;;) {
      DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data());
      if (n == 0) throw_last_error("GetLogicalDriveStringsW");
      // When the list fits, `n` excludes the final NUL; otherwise it is the size needed, never
      // below the present size, and the loop retries with n + 1 characters.
      if (n < drives.size()) {
        drives.resize(n);
        break;
      }
      drives.assign(n + 1, L'\0');
    }
    QuietDriveErrors quiet;
    std::vector<Partition> out;
    // The list is a run of NUL-terminated roots. For "C:\" and "D:\" it has 8 characters: the
    // first pass finds the NUL at 3 and goes on at 4, the second finds it at 7 and goes on at 8,
    // which ends the loop.
    for (std::size_t at = 0; at < drives.size();) {
      const std::size_t end = drives.find(L'\0', at);
      const std::wstring root = drives.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
      at = end == std::wstring::npos ? drives.size() : end + 1;
      if (root.empty()) continue;
      const UINT type = ::GetDriveTypeW(root.c_str());
      if (!all && !wf::drive_kept_by_default(type)) continue;
      wchar_t fs[MAX_PATH + 1] = {};
      DWORD flags = 0;
      // Stays empty when the volume was not asked or did not answer, so drive_opts() can tell
      // "unknown" from "writable". Such a drive, for instance one without a medium, is still
      // listed, with an empty file system type.
      std::optional<bool> read_only;
      std::string fstype;
      // Network drives may hang on a lost server; their type word is enough.
      if (type != DRIVE_REMOTE &&
          ::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, fs, MAX_PATH + 1)) {
        read_only = (flags & FILE_READ_ONLY_VOLUME) != 0;
        fstype = utf8_of(fs);
      }
      Partition p;
      p.device = wide::to_utf8(root);
      p.mountpoint = p.device;
      p.fstype = std::move(fstype);
      p.opts = wf::drive_opts(type, read_only);
      out.push_back(std::move(p));
    }
    return out;
  }

  DiskUsage disk_usage(const std::string& path) override {
    // The path is passed on as a C string, which an embedded NUL would cut short; the answer would
    // then describe another, shorter path.
    if (path.find('\0') != std::string::npos)
      throw std::system_error(ERROR_INVALID_NAME, std::system_category(), path);
    QuietDriveErrors quiet;
    ULARGE_INTEGER caller_free{}, total{}, total_free{};
    if (!::GetDiskFreeSpaceExW(wide::to_utf16(path).c_str(), &caller_free, &total, &total_free))
      throw_last_error(path);
    DiskUsage u;
    u.total = total.QuadPart;
    // With per-user quotas the total is the caller's share while total_free is the whole volume's,
    // so the total can be the smaller one; the test keeps the unsigned subtraction from wrapping.
    u.used = total.QuadPart >= total_free.QuadPart ? total.QuadPart - total_free.QuadPart : 0;
    u.free = caller_free.QuadPart;
    // The percentage is taken of what the caller can use, not of the total. With a total of 100,
    // 40 free on the volume and 20 free for the caller, `used` is 60 and the result is 60 / 80 =
    // 75.0.
    const double denom = double(u.used) + double(u.free);
    u.percent = denom > 0 ? round_to(double(u.used) / denom * 100.0, 1) : 0.0;
    return u;
  }

  std::vector<NetInterface> net_if_addrs() override {
    std::vector<NetInterface> out;
    for_each_adapter([&](const IP_ADAPTER_ADDRESSES& a) {
      NetInterface ni{utf8_of(a.FriendlyName), {}};
      // IPv6 addresses are held back so that each interface lists IPv4 first, then IPv6, then the
      // link address, in whatever order the adapter gives them.
      std::vector<InterfaceAddress> v6;
      for (auto* u = a.FirstUnicastAddress; u; u = u->Next) {
        const SOCKADDR* sa = u->Address.lpSockaddr;
        if (!sa) continue;
        InterfaceAddress ia;
        if (sa->sa_family == AF_INET) {
          ia.family = "AF_INET";
          auto* in = reinterpret_cast<const sockaddr_in*>(sa);
          ia.address = numeric_address(AF_INET, &in->sin_addr).value_or("");
          ia.netmask = wf::ipv4_mask_text(u->OnLinkPrefixLength);
          ni.addresses.push_back(std::move(ia));
        } else if (sa->sa_family == AF_INET6) {
          ia.family = "AF_INET6";
          // Formatted from the whole socket address, because the scope of a link-local address is
          // stored there and not in the address bytes.
          ia.address = numeric_host(sa, u->Address.iSockaddrLength).value_or("");
          const auto mask = wf::ipv6_mask_bytes(u->OnLinkPrefixLength);
          ia.netmask = numeric_address(AF_INET6, mask.data());
          v6.push_back(std::move(ia));
        }
      }
      for (auto& ia : v6) ni.addresses.push_back(std::move(ia));
      if (a.PhysicalAddressLength > 0)
        ni.addresses.push_back({"AF_LINK", wf::link_address_text(a.PhysicalAddress, a.PhysicalAddressLength),
                                std::nullopt});
      out.push_back(std::move(ni));
    });
    return out;
  }

  std::map<std::string, InterfaceStatus> net_if_stats() override {
    std::map<std::string, InterfaceStatus> out;
    for_each_adapter([&](const IP_ADAPTER_ADDRESSES& a) {
      InterfaceStatus s;
      s.is_up = a.OperStatus == IfOperStatusUp;
      s.speed_mbps = wf::link_speed_mbps(a.TransmitLinkSpeed);
      s.mtu = wf::mtu_value(a.Mtu);
      // Keyed by the same friendly name that net_if_addrs() reports, so the two results can be
      // matched. Were a name to occur twice, the later adapter would replace the earlier one.
      out[utf8_of(a.FriendlyName)] = s;
    });
    return out;
  }

  std::vector<SocketEntry> net_connections() override {
    std::vector<SocketEntry> out;
    // Builds the callable that read_table() retries for one address family. The table class chosen
    // here fixes the row layout, so it must change together with the MIB_..._OWNER_PID types the
    // buffers are cast to below. `family` is captured by value because the inner lambda outlives
    // the outer call.
    auto tcp = [](ULONG family) {
      return [family](void* buf, DWORD* size) {
        return ::GetExtendedTcpTable(buf, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
      };
    };
    auto udp = [](ULONG family) {
      return [family](void* buf, DWORD* size) {
        return ::GetExtendedUdpTable(buf, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
      };
    };
    if (auto t = read_table(tcp(AF_INET), "GetExtendedTcpTable")) {
      auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(t->data());
      // The table's own count bounds the loop; the buffer behind it usually has unused room at the
      // end.
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        SocketEntry e;
        e.family = AF_INET;
        e.type = SOCK_STREAM;
        e.local = socket_address(AF_INET, &r.dwLocalAddr, r.dwLocalPort);
        e.remote = socket_address(AF_INET, &r.dwRemoteAddr, r.dwRemotePort);
        e.status = wf::tcp_state_word(r.dwState);
        e.pid = wf::socket_owner(r.dwOwningPid);
        out.push_back(std::move(e));
      }
    }
    if (auto t = read_table(tcp(AF_INET6), "GetExtendedTcpTable")) {
      auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(t->data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        SocketEntry e;
        e.family = AF_INET6;
        e.type = SOCK_STREAM;
        e.local = socket_address(AF_INET6, r.ucLocalAddr, r.dwLocalPort);
        e.remote = socket_address(AF_INET6, r.ucRemoteAddr, r.dwRemotePort);
        e.status = wf::tcp_state_word(r.dwState);
        e.pid = wf::socket_owner(r.dwOwningPid);
        out.push_back(std::move(e));
      }
    }
    if (auto t = read_table(udp(AF_INET), "GetExtendedUdpTable")) {
      auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(t->data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        SocketEntry e;
        e.family = AF_INET;
        e.type = SOCK_DGRAM;
        e.local = socket_address(AF_INET, &r.dwLocalAddr, r.dwLocalPort);
        // UDP rows carry neither a state nor a remote side, so the status is a fixed word and
        // `remote` stays unset.
        e.status = "NONE";
        e.pid = wf::socket_owner(r.dwOwningPid);
        out.push_back(std::move(e));
      }
    }
    if (auto t = read_table(udp(AF_INET6), "GetExtendedUdpTable")) {
      auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(t->data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        SocketEntry e;
        e.family = AF_INET6;
        e.type = SOCK_DGRAM;
        e.local = socket_address(AF_INET6, r.ucLocalAddr, r.dwLocalPort);
        e.status = "NONE";
        e.pid = wf::socket_owner(r.dwOwningPid);
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  std::vector<UserSession> users() override {
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
      throw_last_error("WTSEnumerateSessionsW");
    std::vector<UserSession> out;
    for (DWORD i = 0; i < count; ++i) {
      const DWORD id = sessions[i].SessionId;
      UserSession s;
      s.name = session_text(id, WTSUserName);
      if (s.name.empty()) continue;  // a session nobody is logged on to
      s.terminal = utf8_of(sessions[i].pWinStationName);
      s.host = session_text(id, WTSClientName);
      LPWSTR buf = nullptr;
      DWORD bytes = 0;
      if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, WTSSessionInfo, &buf, &bytes) && buf) {
        // The size is checked before the cast so that no field is read beyond what was returned.
        // If the query fails or falls short, the session is still listed and `started` keeps its
        // default.
        if (bytes >= sizeof(WTSINFOW)) {
          const auto* info = reinterpret_cast<const WTSINFOW*>(buf);
          s.started = wf::filetime_to_epoch(static_cast<std::uint64_t>(info->LogonTime.QuadPart));
        }
        ::WTSFreeMemory(buf);
      }
      out.push_back(std::move(s));
    }
    ::WTSFreeMemory(sessions);
    return out;
  }

  std::vector<ProcessInfo> processes() override {
    std::vector<std::string> skipped;
    return processes_with_skips(skipped);
  }

  std::vector<ProcessInfo> processes_with_skips(std::vector<std::string>& skipped) override {
    (void)skipped;  // every listed process is kept, with what the system would tell
    Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) throw_last_error("CreateToolhelp32Snapshot");
    std::lock_guard lock(proc_mutex_);  // one listing at a time keeps the samples whole
    // The new samples are gathered in a separate map and replace samples_ only at the end. An
    // exception on the way leaves the former samples untouched, and processes that no longer run
    // drop out by themselves.
    std::unordered_map<std::int64_t, ProcessSample> samples;
    samples.reserve(samples_.size() + 64);
    std::vector<ProcessInfo> out;
    out.reserve(samples_.size() + 64);
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    BOOL ok = ::Process32FirstW(snap.get(), &pe);
    // An empty snapshot is not an error; anything other than "no more files" is.
    if (!ok && ::GetLastError() != ERROR_NO_MORE_FILES) throw_last_error("Process32FirstW");
    for (; ok; ok = ::Process32NextW(snap.get(), &pe)) {
      ProcessInfo info;
      info.pid = pe.th32ProcessID;
      info.status = "running";
      if (info.pid == 0) {
        info.name = IDLE_PROCESS_NAME;
        out.push_back(std::move(info));
        continue;
      }
      info.name = utf8_of(pe.szExeFile);
      // SYNCHRONIZE lets has_exited() wait on the handle. If that is refused, the narrower request
      // still allows the figures to be read, and has_exited() falls back to the exit code.
      Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pe.th32ProcessID));
      if (!h && ::GetLastError() == ERROR_ACCESS_DENIED)
        h = Handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID));
      if (!h) {
        // Gone since the snapshot; a refused process keeps its name only.
        if (::GetLastError() == ERROR_INVALID_PARAMETER) continue;
        out.push_back(std::move(info));
        continue;
      }
      if (has_exited(h.get())) continue;  // ended, held open by someone
      PROCESS_MEMORY_COUNTERS pmc{};
      pmc.cb = sizeof pmc;
      if (::GetProcessMemoryInfo(h.get(), &pmc, sizeof pmc)) info.rss = pmc.WorkingSetSize;
      info.username = process_user(h.get(), accounts_);
      FILETIME created, exited, kernel, user;
      if (::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) {
        const double now = seconds_now_monotonic();
        ProcessSample cur{ticks_of(created), ticks_of(kernel) + ticks_of(user), now};
        // A percentage needs two listings: a process seen for the first time gets 0.0, while one
        // whose times cannot be read gets no figure from here.
        info.cpu_percent = 0.0;
        // An equal creation time proves that the old sample belongs to this process and not to an
        // earlier one with the same pid, whose counters would make the difference meaningless. A
        // rise of 5,000,000 ticks, for example, is half a second of processor time.
        if (auto it = samples_.find(info.pid); it != samples_.end() && it->second.created == cur.created)
          info.cpu_percent = wf::process_cpu_percent(it->second.cpu, cur.cpu, now - it->second.when);
        samples.emplace(info.pid, cur);
      }
      out.push_back(std::move(info));
    }
    samples_ = std::move(samples);  // processes that went are dropped
    return out;
  }

  std::unique_ptr<ProcessHandle> open_process(std::int64_t pid) override {
    // Rejected before the narrowing cast, which would otherwise select another process: 4294967300
    // would become pid 4.
    if (pid < 0 || pid > std::int64_t(std::numeric_limits<DWORD>::max()))
      throw NoSuchProcess(pid, "process PID out of range (pid=" + std::to_string(pid) + ")");
    if (pid == 0) return std::make_unique<WindowsProcessHandle>(0, Handle(), false);
    const DWORD id = static_cast<DWORD>(pid);
    // The rights to end it when granted, else those to look at it.
    Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    bool can_end = true;
    if (!h && ::GetLastError() == ERROR_ACCESS_DENIED) {
      can_end = false;
      // Rights are given up one at a time, and only after a denial: first termination, then
      // waiting. The least capable handle can still be inspected, but its wait_for() fails.
      h = Handle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
      if (!h && ::GetLastError() == ERROR_ACCESS_DENIED)
        h = Handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    }
    if (!h) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_INVALID_PARAMETER) throw NoSuchProcess(pid);
      if (err == ERROR_ACCESS_DENIED) throw AccessDenied("access denied (pid=" + std::to_string(pid) + ")");
      throw_win32(err, "OpenProcess " + std::to_string(pid));
    }
    // OpenProcess can succeed for a process that has ended while someone still holds a handle to
    // it.
    if (has_exited(h.get())) throw NoSuchProcess(pid);
    return std::make_unique<WindowsProcessHandle>(pid, std::move(h), can_end);
  }

  std::vector<ServiceInfo> windows_services() override {
    ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (!scm) throw_last_error("OpenSCManagerW");
    std::vector<ServiceInfo> out;
    std::vector<unsigned char> buf(64 * 1024);
    DWORD resume = 0;
    for (int round = 0; round < 10000; ++round) {
      DWORD needed = 0, count = 0;
      BOOL ok = ::EnumServicesStatusExW(scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                        buf.data(), static_cast<DWORD>(buf.size()), &needed, &count, &resume,
                                        nullptr);
      const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      // ERROR_MORE_DATA is a normal partial answer: the entries received so far are valid and are
      // processed before the next round.
      if (!ok && err != ERROR_MORE_DATA) throw_win32(err, "EnumServicesStatusExW");
      auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < count; ++i) {
        // The entry's strings point into `buf`, which the next round overwrites, so the record is
        // copied out here.
        if (auto s = service_record(scm.get(), entries[i])) out.push_back(std::move(*s));
      }
      if (ok) return out;
      // More to come: the resume handle goes on; a buffer too small for one entry grows.
      if (count == 0) buf.resize(std::max<std::size_t>(buf.size() * 2, needed));
    }
    throw std::runtime_error("EnumServicesStatusExW: the listing did not end");
  }

  OsInfo os_info() override {
    OsInfo os;
    os.system = "Windows";
    os.node = computer_name();
    RTL_OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOEXW*);
    // ntdll.dll is mapped into every process, so its module handle can be had without loading it.
    // RtlGetVersion reports the actual system version, whereas GetVersionEx depends on the
    // program's manifest.
    auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    if (!rtl_get_version || rtl_get_version(&v) != 0) throw std::runtime_error("RtlGetVersion failed");
    os.release = wf::windows_release(v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber,
                                     v.wProductType == VER_NT_WORKSTATION);
    os.version = wf::windows_version(v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
    os.machine = native_machine();
    return os;
  }

  std::string processor_name() override {
    std::wstring buf(128, L'\0');
    for (int i = 0; i < 4; ++i) {
      DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      LONG rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                               L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, buf.data(), &bytes);
      if (rc == ERROR_MORE_DATA) {
        // The registry counts bytes, the buffer wide characters: a value needing 300 bytes gives
        // 150 + 1 characters.
        buf.resize(bytes / sizeof(wchar_t) + 1);
        continue;
      }
      if (rc != ERROR_SUCCESS) break;
      buf.resize(bytes / sizeof(wchar_t));
      while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
      // trim_ascii() returns a view into the temporary UTF-8 string, which lives until the end of
      // this statement; constructing a std::string here copies the text in time. A name that is
      // blank after trimming leads to the machine type instead.
      std::string name(text::trim_ascii(wide::to_utf8(buf)));
      if (!name.empty()) return name;
      break;
    }
    return native_machine();
  }

  std::string current_user() override {
    std::wstring buf(UNLEN + 1, L'\0');
    DWORD n = static_cast<DWORD>(buf.size());
    if (!::GetUserNameW(buf.data(), &n)) throw_last_error("GetUserNameW");
    buf.resize(n > 0 ? n - 1 : 0);  // n counts the terminating NUL
    return wide::to_utf8(buf);
  }

  std::string resolve_ipv4(const std::string& host_name) override {
    // An empty name would stand for this machine's own addresses here; elsewhere it names
    // nothing, and the callers mean a name.
    if (host_name.empty() || host_name.find('\0') != std::string::npos)
      throw std::runtime_error("cannot resolve " + host_name + ": not a host name");
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    ADDRINFOW* res = nullptr;
    // GetAddrInfoW returns its error code directly, so the message is built from `rc` and not from
    // the last-error value.
    const int rc = ::GetAddrInfoW(wide::to_utf16(host_name).c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      if (res) ::FreeAddrInfoW(res);
      throw std::runtime_error("cannot resolve " + host_name + ": " + wide::error_text(static_cast<DWORD>(rc)));
    }
    // The first address of the list is used. The hint restricts the results to AF_INET, which
    // makes the cast to sockaddr_in valid, and the text is copied before the list is freed.
    auto ip = numeric_address(AF_INET, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr);
    ::FreeAddrInfoW(res);
    if (!ip) throw std::runtime_error("cannot resolve " + host_name + ": no address text");
    return std::move(*ip);
  }

 private:
  static std::optional<wf::SystemTimes> system_times() {
    FILETIME idle, kernel, user;
    if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
    // The kernel figure from GetSystemTimes already includes the idle time, so adding up all three
    // would count idle twice.
    return wf::SystemTimes{ticks_of(idle), ticks_of(kernel), ticks_of(user)};
  }

  // Asks for the native architecture, so a 32-bit build running on 64-bit Windows reports the
  // machine and not its own emulated environment.
  static std::string native_machine() {
    SYSTEM_INFO si;
    ::GetNativeSystemInfo(&si);
    return wf::machine_type(si.wProcessorArchitecture);
  }

  static std::string computer_name() {
    std::wstring buf(256, L'\0');
    for (int i = 0; i < 3; ++i) {
      DWORD n = static_cast<DWORD>(buf.size());
      // On success `n` excludes the NUL; on ERROR_MORE_DATA it is the size needed. The DNS host
      // name is preferred because the NetBIOS name used as the fallback below is limited to 15
      // characters.
      if (::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) {
        buf.resize(n);
        if (!buf.empty()) return wide::to_utf8(buf);
        break;
      }
      if (::GetLastError() != ERROR_MORE_DATA) break;
      buf.resize(n + 1);
    }
    std::wstring nb(MAX_COMPUTERNAME_LENGTH + 1, L'\0');
    DWORD n = static_cast<DWORD>(nb.size());
    if (!::GetComputerNameW(nb.data(), &n)) throw_last_error("GetComputerNameW");
    nb.resize(n);
    return wide::to_utf8(nb);
  }

  // A failed query and an empty value both give "", so users() leaves out a session whose user
  // name cannot be read just as it does one without a user.
  static std::string session_text(DWORD id, WTS_INFO_CLASS what) {
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, what, &buf, &bytes) || !buf) return "";
    std::string s = utf8_of(buf);
    ::WTSFreeMemory(buf);
    return s;
  }

  // The full record of one enumerated service; nullopt when its configuration cannot be
  // read (refused, or deleted since the enumeration): the service is then left out.
  static std::optional<ServiceInfo> service_record(SC_HANDLE scm, const ENUM_SERVICE_STATUS_PROCESSW& e) {
    ServiceInfo s;
    s.name = utf8_of(e.lpServiceName);
    s.display_name = utf8_of(e.lpDisplayName);
    s.status = wf::service_state_word(e.ServiceStatusProcess.dwCurrentState);
    if (e.ServiceStatusProcess.dwProcessId != 0) s.pid = e.ServiceStatusProcess.dwProcessId;
    ServiceHandle svc(::OpenServiceW(scm, e.lpServiceName, SERVICE_QUERY_CONFIG));
    if (!svc) return std::nullopt;
    DWORD needed = 0;
    ::QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
    // The call above passes no buffer and is meant to fail with exactly this error, leaving the
    // size in `needed`; any other error means the configuration cannot be read.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return std::nullopt;
    std::vector<unsigned char> buf(needed);
    if (!::QueryServiceConfigW(svc.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), needed, &needed))
      return std::nullopt;
    const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
    s.start_type = wf::service_start_word(config->dwStartType);
    if (config->lpServiceStartName && *config->lpServiceStartName) s.username = utf8_of(config->lpServiceStartName);
    return s;
  }

  // Calls fn for each adapter of GetAdaptersAddresses (unicast addresses included).
  template <typename Fn>
  static void for_each_adapter(Fn&& fn) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    // Starting from the overflow code gets the loop going. Each refusal writes the size needed
    // into `size` for the next attempt, and eight refusals in a row end as an error.
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 8 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buf.assign(size, 0);
      rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc == ERROR_NO_DATA) return;
    if (rc != NO_ERROR) throw_win32(rc, "GetAdaptersAddresses");
    // The adapters form a linked list inside `buf`, addresses and names included. `fn` must copy
    // whatever it wants to keep, since the buffer goes when this function returns.
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) fn(*a);
  }

  std::mutex cpu_mutex_;
  wf::SystemTimes prev_cpu_{};
  std::mutex boot_mutex_;
  std::optional<double> boot_;
  std::mutex proc_mutex_;
  std::unordered_map<std::int64_t, ProcessSample> samples_;
  AccountNames accounts_;  // under proc_mutex_
};

}  // namespace

// Each call creates a separate facility with its own baselines, so callers that want processor
// percentages should hold on to one object: a new one has no earlier process samples to compare
// with.
std::shared_ptr<SystemFacility> make_system_facility() { return std::make_shared<WindowsFacility>(); }

}  // namespace velarix
