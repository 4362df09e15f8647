#pragma once
// The process and system information facility: memory, processor use, counts and
// frequency, boot time, partitions and their usage, network interfaces, the socket table,
// logged-in users, processes and the means to end them, Windows services, and the OS
// strings. The real one for this system comes from make_system_facility(); tests use
// FakeFacility (tests/support/fakes.hpp).
//
// Every method may be called from any worker thread. Failures are exceptions: the process
// errors below, std::system_error for operating-system errors, std::runtime_error for the
// rest.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velarix {

// The process does not exist (any more), or its ID is out of range.
class NoSuchProcess : public std::runtime_error {
 public:
  explicit NoSuchProcess(std::int64_t pid, const std::string& what = "")
      : std::runtime_error(what.empty() ? "process no longer exists (pid=" + std::to_string(pid) + ")"
                                        : what),
        pid_(pid) {}
  std::int64_t pid() const { return pid_; }

 private:
  std::int64_t pid_;
};

// The process exists but has exited and not been reaped yet.
class ZombieProcess : public NoSuchProcess {
 public:
  explicit ZombieProcess(std::int64_t pid)
      : NoSuchProcess(pid, "process is a zombie (pid=" + std::to_string(pid) + ")") {}
};

// The system refused access (EACCES / EPERM).
class AccessDenied : public std::runtime_error {
 public:
  explicit AccessDenied(const std::string& what) : std::runtime_error(what) {}
};

struct MemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;  // total - available
  std::uint64_t free = 0;
  double percent = 0.0;  // round1(used / total * 100)
};

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;  // available to unprivileged users
  double percent = 0.0;    // round1(used / (used + free) * 100)
};

struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::string opts;  // mount options, comma separated
};

struct InterfaceAddress {
  std::string family;   // "AF_INET", "AF_INET6" or "AF_LINK"
  std::string address;  // numeric text; link layer as "aa:bb:cc:dd:ee:ff"
  std::optional<std::string> netmask;
};

// One interface and its addresses (IPv4 first, then IPv6, then link layer).
struct NetInterface {
  std::string name;
  std::vector<InterfaceAddress> addresses;
};

struct InterfaceStatus {
  bool is_up = false;
  int speed_mbps = 0;  // 0 when unknown
  int mtu = 0;
};

struct UserSession {
  std::string name;
  std::string terminal;
  std::string host;
  double started = 0.0;  // seconds since the epoch
};

// One entry of the process listing. A value the system would not give (access refused)
// is empty; the pid is always there.
struct ProcessInfo {
  std::int64_t pid = 0;
  std::optional<std::string> name;
  std::optional<double> cpu_percent;  // since the previous listing; 0.0 for new processes
  std::optional<std::uint64_t> rss;   // resident set size in bytes
  std::optional<std::string> status;  // "running", "sleeping", "zombie", ...
  std::optional<std::string> username;
};

struct SocketAddress {
  std::string ip;  // as inet_ntop writes it, IPv6 without brackets
  int port = 0;
};

// One Internet socket (IPv4 or IPv6, TCP or UDP).
struct SocketEntry {
  int family = 0;  // AF_INET or AF_INET6
  int type = 0;    // SOCK_STREAM or SOCK_DGRAM
  std::optional<SocketAddress> local;   // empty when the port is 0
  std::optional<SocketAddress> remote;  // empty when the port is 0
  std::string status;                   // "LISTEN", "ESTABLISHED", ...; "NONE" for UDP
  std::optional<std::int64_t> pid;      // owner, when it could be read
};

struct ServiceInfo {
  std::string name;
  std::string display_name;
  std::string status;      // "running", "stopped", ...
  std::string start_type;  // "automatic", "manual", "disabled", ... or ""
  std::optional<std::int64_t> pid;
  std::optional<std::string> username;
};

// uname and friends.
struct OsInfo {
  std::string system;   // "Linux", "Darwin", "Windows"
  std::string node;     // host name
  std::string release;  // uname -r
  std::string version;  // uname -v
  std::string machine;  // uname -m
  std::string mac_version;  // macOS product version ("14.2.1"); "" elsewhere
};

// A process opened for inspection and signalling. On Linux it holds a pidfd, so a pid
// reused by another process is never signalled.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual std::int64_t pid() const = 0;
  // Throw NoSuchProcess when the process has gone, AccessDenied when refused.
  virtual std::string name() = 0;
  virtual std::string status() = 0;
  virtual void terminate() = 0;  // SIGTERM; termination on Windows
  virtual void kill() = 0;       // SIGKILL; immediate termination on Windows
  // Waits until the process has ended (a zombie counts as ended); false at the time-out.
  virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
};

class SystemFacility {
 public:
  virtual ~SystemFacility() = default;

  virtual MemoryInfo virtual_memory() = 0;
  // System-wide processor use since the previous call (or start-up); never waits.
  virtual double cpu_percent() = 0;
  virtual std::optional<int> cpu_count_logical() = 0;
  virtual std::optional<int> cpu_count_physical() = 0;
  virtual std::optional<double> cpu_freq_mhz() = 0;  // current frequency
  virtual double boot_time() = 0;                    // seconds since the epoch

  // The default selection (all = false) keeps physical devices only.
  virtual std::vector<Partition> disk_partitions(bool all = false) = 0;
  virtual DiskUsage disk_usage(const std::string& path) = 0;

  virtual std::vector<NetInterface> net_if_addrs() = 0;
  virtual std::map<std::string, InterfaceStatus> net_if_stats() = 0;
  // Internet sockets (kind "inet"); AccessDenied when the table itself is refused.
  virtual std::vector<SocketEntry> net_connections() = 0;

  virtual std::vector<UserSession> users() = 0;

  // All processes; AccessDenied when the listing itself is refused. Processes that vanish
  // while read are left out.
  virtual std::vector<ProcessInfo> processes() = 0;
  // The same listing; a process left out for another reason than vanishing, being a zombie
  // or refusing access (an unreadable or malformed entry) adds a text to `skipped`.
  virtual std::vector<ProcessInfo> processes_with_skips(std::vector<std::string>& skipped) {
    (void)skipped;
    return processes();
  }
  // NoSuchProcess when there is no such process (or the pid is out of range).
  virtual std::unique_ptr<ProcessHandle> open_process(std::int64_t pid) = 0;

  // Windows only; elsewhere throws std::runtime_error.
  virtual std::vector<ServiceInfo> windows_services() = 0;

  virtual OsInfo os_info() = 0;
  // The platform's processor name (may be empty).
  virtual std::string processor_name() = 0;
  // Login name of the account this process runs as; throws when it cannot be told.
  virtual std::string current_user() = 0;
  // The host name resolved to an IPv4 address; throws when it does not resolve.
  virtual std::string resolve_ipv4(const std::string& host_name) = 0;
};

// The real facility of this system (process-wide state such as the previous processor
// sample lives in the returned object).
std::shared_ptr<SystemFacility> make_system_facility();

}  // namespace velarix
