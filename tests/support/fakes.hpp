#pragma once
// Test doubles of the platform seam: a settable clock, a scripted process runner (argv in,
// recorded result out, every call recorded) and a facility whose figures are plain data.
// fake_host() fills a Host with these; fakes_of(host) reaches them. Built into the test-only
// library vx_test_support, never into the agent.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/registry.hpp"

namespace velarix {

class FakeClock : public Clock {
 public:
  // 2026-01-01 00:00:00 UTC unless set.
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1767225600)};
  std::chrono::steady_clock::time_point steady{};
  std::chrono::system_clock::time_point now() const override { return wall; }
  std::chrono::steady_clock::time_point monotonic() const override { return steady; }
  void set_seconds(double s) {
    wall = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(s)));
  }
};

class ScriptedRunner : public ProcessRunner {
 public:
  using Argv = std::vector<std::string>;
  // Returns the recorded result or throws (TimeoutError, std::system_error, ...).
  using Action = std::function<RunResult(const Argv&, const RunOptions&)>;

  struct Call {
    Argv argv;
    RunOptions options;
    bool awaited = false;  // run_async rather than run
  };

  // The result for exactly this argv.
  void on(Argv argv, RunResult result);
  void on(Argv argv, Action action);
  // For every argv the predicate accepts (checked after the exact scripts).
  void on_match(std::function<bool(const Argv&)> pred, Action action);
  // This argv fails with `error` (for example a TimeoutError).
  void fail(Argv argv, std::exception_ptr error);

  // Every call so far, in order.
  std::vector<Call> calls() const;
  void clear_calls();

  // An argv without a script fails like a program that is not installed.
  RunResult run(const Argv& argv, const RunOptions& options) override;
  boost::asio::awaitable<RunResult> run_async(Argv argv, RunOptions options) override;

 private:
  RunResult play(const Argv& argv, const RunOptions& options, bool awaited);
  struct Script {
    std::function<bool(const Argv&)> pred;
    Action action;
  };
  mutable std::mutex mutex_;
  std::vector<std::pair<Argv, Action>> exact_;
  std::vector<Script> matchers_;
  std::vector<Call> calls_;
};

// A process of the fake facility.
struct FakeProcess {
  ProcessInfo info;             // what the listing shows; info.pid is the process's ID
  bool alive = true;
  bool ignores_term = false;    // terminate() does not end it
  bool deny_read = false;       // name() / status() raise AccessDenied
  bool deny_signal = false;     // terminate() / kill() raise AccessDenied
  bool kill_fails = false;      // kill() raises std::runtime_error("kill failed")
  bool survives_kill = false;   // kill() is accepted but the process stays (uninterruptible)
  std::vector<std::string> signals;  // "TERM", "KILL" in the order received
};

class FakeFacility : public SystemFacility {
 public:
  FakeFacility();

  // The figures, as plain data. Guard with lock() when changed while tools run.
  MemoryInfo memory;
  double cpu = 0.0;
  std::optional<int> logical = 8;
  std::optional<int> physical = 4;
  std::optional<double> freq_mhz;
  double boot = 1767218400.0;  // two hours before FakeClock's default
  std::vector<Partition> partitions;  // the default selection
  std::vector<Partition> all_partitions;
  std::map<std::string, DiskUsage> usage;  // by path; a missing path raises ENOENT
  std::vector<NetInterface> interfaces;
  std::map<std::string, InterfaceStatus> if_stats;
  std::vector<SocketEntry> sockets;
  std::vector<UserSession> sessions;
  std::vector<FakeProcess> procs;
  std::vector<std::string> skipped;  // what processes_with_skips() reports as left out
  std::vector<ServiceInfo> services;
  OsInfo os;
  std::string processor;
  std::optional<std::string> user = "tester";  // empty: current_user() raises
  std::map<std::string, std::string> ipv4;     // host name -> address

  // A method named here raises the stored error instead of answering
  // ("virtual_memory", "processes", "net_connections", "open_process", ...).
  std::map<std::string, std::exception_ptr> failures;

  // Calls of cpu_percent() so far.
  int cpu_percent_calls = 0;
  // Time-outs passed to wait_for(), in order.
  std::vector<std::chrono::milliseconds> waits;

  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }
  FakeProcess* find(std::int64_t pid);  // nullptr when absent; call under lock()

  MemoryInfo virtual_memory() override;
  double cpu_percent() override;
  std::optional<int> cpu_count_logical() override;
  std::optional<int> cpu_count_physical() override;
  std::optional<double> cpu_freq_mhz() override;
  double boot_time() override;
  std::vector<Partition> disk_partitions(bool all) override;
  DiskUsage disk_usage(const std::string& path) override;
  std::vector<NetInterface> net_if_addrs() override;
  std::map<std::string, InterfaceStatus> net_if_stats() override;
  std::vector<SocketEntry> net_connections() override;
  std::vector<UserSession> users() override;
  std::vector<ProcessInfo> processes() override;
  std::vector<ProcessInfo> processes_with_skips(std::vector<std::string>& out) override;
  std::unique_ptr<ProcessHandle> open_process(std::int64_t pid) override;
  std::vector<ServiceInfo> windows_services() override;
  OsInfo os_info() override;
  std::string processor_name() override;
  std::string current_user() override;
  std::string resolve_ipv4(const std::string& host_name) override;

 private:
  void check(const char* method);
  std::recursive_mutex mutex_;
};

// A host for tests: fixed OS name, environment from a map, fixed home and uid, a FakeClock,
// a ScriptedRunner and a FakeFacility that the test reaches through fakes_of() or replaces.
Host fake_host(std::string os, std::map<std::string, std::string> env = {},
               std::filesystem::path home = "/home/test", unsigned euid = 1000);

struct HostFakes {
  FakeClock& clock;
  ScriptedRunner& runner;
  FakeFacility& facility;
};

// The fakes of a Host made by fake_host(); throws std::logic_error for other hosts.
HostFakes fakes_of(Host& h);

// The registry as plain data, answering like the native calls (platform/registry.hpp):
// enumeration in insertion order, ERROR_MORE_DATA for a short buffer, the codes a key is
// given to fail with. Keys are found by hive and path without regard to ASCII letter case,
// as Windows finds them. open_key() works on a copy of the key as it is at that moment.
class FakeRegistry : public Registry {
 public:
  struct Value {
    std::string name;  // UTF-8
    std::uint32_t type = registry_type::SZ;
    std::string data;  // the stored bytes
  };
  struct Key {
    std::vector<Value> values;
    std::vector<std::string> subkeys;
    long open_error = 0;  // open_key() answers this code instead of opening
    std::uint32_t enum_error_at = UINT32_MAX;  // enum_value() at this index answers enum_error
    long enum_error = 31;  // ERROR_GEN_FAILURE
    // query_info() reports half the real name and data sizes, as when a value grew since.
    bool understate_sizes = false;
  };

  // The key, created (empty) when absent.
  Key& key(RegistryHive hive, const std::string& path);
  // A string value stored as Windows stores it: UTF-16LE with its terminating NUL.
  void set_string(RegistryHive hive, const std::string& path, const std::string& name,
                  const std::string& value, std::uint32_t type = registry_type::SZ);
  void set_value(RegistryHive hive, const std::string& path, const std::string& name,
                 std::uint32_t type, std::string data);
  // Opening the key answers `code` (ERROR_ACCESS_DENIED unless given).
  void deny(RegistryHive hive, const std::string& path, long code = registry_error::ACCESS_DENIED);
  // ERROR_MORE_DATA answers given so far.
  int more_data_answers() const;

  // UTF-16LE bytes of a UTF-8 text, with or without the terminating NUL.
  static std::string utf16le(const std::string& utf8, bool with_nul = true);

  long open_key(RegistryHive hive, const std::u16string& path,
                std::unique_ptr<RegistryKey>& key) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<RegistryHive, std::string>, Key> keys_;
  std::shared_ptr<std::atomic<int>> more_data_ = std::make_shared<std::atomic<int>>(0);
};

// The FakeRegistry of a Host made by fake_host(); throws std::logic_error for other hosts.
FakeRegistry& fake_registry_of(Host& h);

}  // namespace velarix
