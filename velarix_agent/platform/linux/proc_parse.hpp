#pragma once
// Readers of the text the Linux kernel writes in /proc (and of the small /sys values):
// pure functions over text, so every rule is checked against recorded files. The facility
// (facility_linux.cpp) reads the files and calls these.
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velarix_agent/platform/facility.hpp"

namespace velarix::proc {

// The number at the start of a /proc field, after spaces and tabs; what follows it (" kB",
// a line end) is ignored. False, and `out` unchanged, when no number starts there. Not the
// rule for settings (numbers.hpp's parse_int_text takes the whole text or nothing).
template <typename T>
bool leading_number(std::string_view s, T& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    // The heartbeat reads its counters this way: a run of digits short enough to fit the
    // type is added up here; a longer one goes by from_chars's range.
    std::size_t n = 0;
    T v = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) v = v * 10 + T(s[n] - '0');
    if (n == 0) return false;
    if (n <= std::size_t(std::numeric_limits<T>::digits10)) {
      out = v;
      return true;
    }
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc();
}

// Fields separated by spaces, tabs and line ends; empty fields are dropped.
std::vector<std::string_view> split_fields(std::string_view s);
// Lines without their "\n"; a last line without one counts, a final "\n" adds none.
std::vector<std::string_view> split_lines(std::string_view s);
// Calls f with each line of s, as split_lines splits them, without building a list. An f
// that returns bool stops the walk by returning false.
template <class F>
void for_each_line(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('\n', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view line = s.substr(i, j - i);
    if constexpr (std::is_same_v<decltype(f(line)), bool>) {
      if (!f(line)) return;
    } else {
      f(line);
    }
    i = j + 1;
  }
}

// ---- processes: /proc/PID/stat, status, cmdline ----

// The pieces of /proc/PID/stat the facility uses.
struct StatLine {
  std::string name;  // between the first "(" and the last ")"
  char state = '?';
  unsigned long long cpu_ticks = 0;   // utime + stime
  unsigned long long start_time = 0;  // clock ticks after boot
  long long rss_pages = 0;
};

// nullopt for a line without "(...)" or with fewer than the 24 fields up to rss (a
// truncated line). The name may hold spaces and ")": only the last ")" ends it.
std::optional<StatLine> parse_stat(std::string_view line);

// "running", "sleeping", ... for the state letter; "?" for an unknown one.
const char* status_word(char state);

// The kernel cuts names to 15 characters: when argv[0]'s base name (the first NUL-ended
// field of `cmdline`) starts with the cut name, that base name; otherwise `stat_name`.
std::string name_from_cmdline(const std::string& stat_name, std::string_view cmdline);

// The real uid: the first number of the "Uid:" line of /proc/PID/status.
std::optional<long long> parse_real_uid(std::string_view status);

// The "socket:[INODE]" target of a /proc/PID/fd link; nullopt for any other target.
std::optional<unsigned long long> parse_socket_inode(std::string_view link);

// ---- the system: /proc/meminfo, /proc/stat, /proc/cpuinfo ----

// MemTotal, MemFree and MemAvailable in bytes, used and percent from them. Without
// MemAvailable (or 0) the estimate MemFree + Cached is used, MemFree when that exceeds
// the total. The kernel writes each field once, near the top: reading stops once the four
// used are seen, so a field given twice counts with its first value.
MemoryInfo parse_meminfo(std::string_view text);

// The counters of the aggregate "cpu " line of /proc/stat: user nice system idle iowait
// irq softirq steal guest guest_nice. Older kernels write fewer (the rest stay 0); any
// beyond the tenth are not used.
using CpuTimes = std::array<unsigned long long, 10>;

// The "cpu " line is the first one the kernel writes; nullopt without such a line.
std::optional<CpuTimes> parse_cpu_times(std::string_view stat);

// Processor use between two samples of parse_cpu_times, in percent rounded to 1 decimal:
// negative deltas count as 0, guest time is already in user and nice, idle and iowait are
// not busy. 0.0 when no time passed.
double cpu_percent_between(const CpuTimes& previous, const CpuTimes& now);

// The "btime" line of /proc/stat (its last such line): boot time in seconds since the
// epoch. Looked for from the end, past the few short lines after it, not through the long
// per-processor and interrupt lines before it.
std::optional<double> parse_boot_time(std::string_view stat);

// The first non-empty "model name" of /proc/cpuinfo, trimmed.
std::optional<std::string> cpuinfo_model_name(std::string_view cpuinfo);
// The "cpu MHz" figures of /proc/cpuinfo, one per processor listed.
std::vector<double> cpuinfo_mhz(std::string_view cpuinfo);

// ---- file systems: /proc/filesystems, /proc/self/mounts ----

// The file system types that need a device (lines not marked "nodev"), in file order.
std::vector<std::string> parse_device_filesystems(std::string_view text);

// The mount table as getmntent reads it: device, mount point, type and options per line,
// with the kernel's escapes decoded (\040 space, \011 tab, \012 line end, \134 and a
// doubled backslash: backslash); blank lines and "#" comments skipped; missing fields empty.
std::vector<Partition> parse_mounts(std::string_view text);

// ---- sockets: /proc/net/tcp, tcp6, udp, udp6 ----

// "LISTEN", "ESTABLISHED", ... for a TCP state number; "NONE" for an unknown one.
const char* tcp_state_name(unsigned state);

// "0100007F:1F90" (IPv4: one 32-bit word) or 32 hex digits (IPv6: four words) and a hex
// port. Each word is the kernel's 32-bit value in host byte order, so its bytes in memory
// are the address bytes in network order. nullopt for port 0 (no address) and for a field
// that is not of that form.
std::optional<SocketAddress> parse_socket_address(std::string_view field, int family);

struct SocketRow {
  SocketEntry entry;  // pid empty: the owner comes from the fd folders
  unsigned long long inode = 0;
};

// The rows of one table (header line skipped, lines with fewer than 10 fields ignored).
// `family` AF_INET or AF_INET6, `type` SOCK_STREAM (TCP states) or SOCK_DGRAM ("NONE").
std::vector<SocketRow> parse_socket_table(std::string_view text, int family, int type);

}  // namespace velarix::proc
