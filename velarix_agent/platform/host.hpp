#pragma once
// The machine as the agent sees it. Production builds one from the real system; tests
// build one with another OS name ("Windows", "Darwin") and fakes (tests/support/fakes.hpp,
// a test-only library), so every platform branch runs on Linux.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velarix_agent/platform/os.hpp"

namespace velarix {

class ProcessRunner;
class Registry;
class SystemFacility;

// Wall clock and monotonic clock, replaceable in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now();
  }
  virtual std::chrono::steady_clock::time_point monotonic() const {
    return std::chrono::steady_clock::now();
  }
  // Wall-clock time in seconds since the epoch.
  double now_seconds() const {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
  }
};

class Host {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

  std::string os_name;  // "Windows", "Darwin", "Linux", ...
  EnvLookup env_lookup;
  std::function<std::filesystem::path()> home_lookup;
  std::function<unsigned()> euid_lookup;
  std::function<std::optional<long>()> parent_pid_lookup;
  std::shared_ptr<Clock> clock;
  // The shared pool of worker threads for blocking work (async.hpp's worker_pool()).
  boost::asio::thread_pool* workers = nullptr;
  // Child processes (platform/process.hpp).
  std::shared_ptr<ProcessRunner> runner;
  // Process and system information (platform/facility.hpp).
  std::shared_ptr<SystemFacility> facility;
  // The Windows registry, read only (platform/registry.hpp); elsewhere one without keys.
  std::shared_ptr<Registry> registry;
  // The folder the Linux tools read the system's files below ("/" on the real machine; a
  // test points it at a tree it built): /etc/passwd is read as in_root("/etc/passwd").
  std::string fs_root = "/";
  // Programs a tool starts by name, replaced by a path where set (a test's own `nft`, say);
  // a name without an entry is looked up in PATH as usual.
  std::map<std::string, std::string> programs;

  // The system of os_name. (Read from the name each time: tests set os_name on a Host they
  // copied, and a Host is shared by worker threads, so there is nothing to keep in step.)
  Os os() const { return os_of(os_name); }
  std::optional<std::string> env(const std::string& name) const {
    return env_lookup ? env_lookup(name) : std::nullopt;
  }
  // The account's home directory (HOME, else the password database).
  std::filesystem::path home() const { return home_lookup ? home_lookup() : "/"; }
  unsigned euid() const { return euid_lookup ? euid_lookup() : 0; }
  // An absolute system path below fs_root ("/etc/passwd" -> "<root>/etc/passwd").
  std::filesystem::path in_root(const std::string& absolute) const {
    if (fs_root.empty() || fs_root == "/") return absolute;
    std::string joined = fs_root;
    if (joined.back() == '/') joined.pop_back();
    return joined + (absolute.empty() || absolute.front() != '/' ? "/" : "") + absolute;
  }
  // The program to start for `name`.
  std::string program(const std::string& name) const {
    auto it = programs.find(name);
    return it == programs.end() ? name : it->second;
  }
  // The parent's process ID; nullopt when it cannot be read.
  std::optional<long> parent_pid() const {
    return parent_pid_lookup ? parent_pid_lookup() : std::nullopt;
  }
};

// The real machine this process runs on.
Host make_real_host();

// The process-wide host: the real machine. Only the main routine and config() use it; the
// rest of the agent is handed the Host it works with.
Host& host();

// The OS name of this machine as uname reports it ("Linux" here).
std::string real_os_name();

// Directory of the running executable.
std::filesystem::path executable_dir();

}  // namespace velarix
