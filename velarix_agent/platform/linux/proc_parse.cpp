/*
 * Turns text in the formats of /proc into plain values; the caller supplies the text, and nothing
 * is kept between calls. Two walkers, by field and by line, do most of the cutting and hand out
 * views into the caller's text, while the parsers pick out what they need and copy names into
 * strings. Some results are meant to be combined: two processor samples give a usage percentage,
 * and the inode in a socket row can be matched with the one read from a descriptor link. Missing
 * data shows as an empty optional, a shorter list or a zero, depending on the parser.
 */
#include "velarix_agent/platform/linux/proc_parse.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::proc {

namespace {

bool field_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Calls f with each field of s as split_fields splits them, until f returns false.
template <class F>
void for_each_field(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && field_separator(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !field_separator(s[j])) ++j;
    // After trailing separators j equals i, so no empty field reaches f; callbacks may therefore
    // read the first character unchecked.
    if (j > i && !f(s.substr(i, j - i))) return;
    i = j;
  }
}

}  // namespace

// The views point into s, so its text must outlive the returned list; split_lines has the same
// rule.
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_field(s, [&](std::string_view field) {
    out.push_back(field);
    return true;
  });
  return out;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_line(s, [&](std::string_view line) { out.push_back(line); });
  return out;
}

std::optional<StatLine> parse_stat(std::string_view s) {
  const auto open = s.find('(');
  // Searching from the end lets the name contain parentheses: "7 (a) b) S 1" gives the name "a) b"
  // and leaves " S 1" for the fields.
  const auto close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  StatLine out;
  out.name = std::string(s.substr(open + 1, close - open - 1));
  // Field 0 after the name is field 3 (state); utime is field 14, stime 15, starttime 22,
  // rss 24. Walked in place: a listing parses one line per process.
  unsigned long long ut = 0, st = 0;
  // The index is the field's number in the stat line minus 3: 14 - 3 = 11 for utime, 24 - 3 = 21
  // for rss.
  int n = 0;
  for_each_field(s.substr(close + 1), [&](std::string_view f) {
    switch (n++) {
      case 0:
        out.state = f[0];
        break;
      case 11:
        leading_number(f, ut);
        break;
      case 12:
        leading_number(f, st);
        break;
      case 19:
        leading_number(f, out.start_time);
        break;
      case 21:
        leading_number(f, out.rss_pages);
        break;
      default:
        break;
    }
    // n was already raised in the switch, so after rss it is 22 and the walk stops. A truncated
    // line ends the walk with a smaller n, which the test below rejects.
    return n < 22;
  });
  if (n < 22) return std::nullopt;
  out.cpu_ticks = ut + st;
  return out;
}

const char* status_word(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk-sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing-stop";
    case 'Z':
      return "zombie";
    case 'X':
    case 'x':
      return "dead";
    case 'K':
      return "wake-kill";
    case 'W':
      return "waking";
    case 'I':
      return "idle";
    case 'P':
      return "parked";
    default:
      return "?";
  }
}

// With the cut name "systemd-timesyn" and an argv[0] of "/usr/lib/systemd/systemd-timesyncd", the
// base name begins with the cut name and is returned whole. A process that rewrote its command
// line fails that comparison and keeps stat_name, as does one with an empty command line.
std::string name_from_cmdline(const std::string& stat_name, std::string_view cmdline) {
  if (cmdline.empty()) return stat_name;
  const std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  const auto slash = argv0.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  return base.substr(0, stat_name.size()) == stat_name ? std::string(base) : stat_name;
}

std::optional<long long> parse_real_uid(std::string_view status) {
  std::size_t p = 0;
  if (status.substr(0, 4) == "Uid:") {
    p = 4;
  } else {
    // The line end in the pattern ties the match to the start of a line; the 5 skipped below are
    // that "\n" and "Uid:".
    p = status.find("\nUid:");
    if (p == std::string_view::npos) return std::nullopt;
    p += 5;
  }
  long long uid = 0;
  if (!leading_number(status.substr(p), uid)) return std::nullopt;
  return uid;
}

std::optional<unsigned long long> parse_socket_inode(std::string_view l) {
  if (l.size() < 9 || l.substr(0, 8) != "socket:[" || l.back() != ']') return std::nullopt;
  unsigned long long inode = 0;
  // 9 is the eight characters of "socket:[" plus the "]": "socket:[12345]" has 14, which leaves 5
  // digits. "socket:[]" passes the size check but fails here for lack of a number.
  if (!leading_number(l.substr(8, l.size() - 9), inode)) return std::nullopt;
  return inode;
}

MemoryInfo parse_meminfo(std::string_view text) {
  // Read once per heartbeat: MemTotal, MemFree and MemAvailable are the first three lines
  // and Cached the fifth, so the walk ends there; the lines it does pass over are left at
  // their first letter.
  unsigned long long total = 0, free = 0, available = 0, cached = 0;
  struct Field {
    std::string_view name;  // with its ':'
    unsigned long long* kb;
  };
  const Field fields[] = {{"MemTotal:", &total},
                          {"MemFree:", &free},
                          {"MemAvailable:", &available},
                          {"Cached:", &cached}};
  unsigned missing = 0b1111;  // a bit per field of `fields` not read yet
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || (line[0] != 'M' && line[0] != 'C')) return true;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned bit = 1u << i;
      if ((missing & bit) && line.starts_with(fields[i].name)) {
        // The bit is cleared only when a number was read, so a line with an unreadable value
        // leaves the field open for a later one.
        if (leading_number(line.substr(fields[i].name.size()), *fields[i].kb)) missing &= ~bit;
        break;
      }
    }
    return missing != 0;
  });
  MemoryInfo m;
  m.total = total * 1024ull;
  m.free = free * 1024ull;
  unsigned long long avail = available * 1024ull;
  if (avail == 0) {
    // Kernels before 3.14 have no MemAvailable: estimate it.
    avail = m.free + cached * 1024ull;
    // An estimate above the total cannot be right, so the cached part is dropped again.
    if (avail > m.total) avail = m.free;
  }
  m.available = avail;
  // The values are unsigned: without the comparison, an available figure above the total would
  // wrap to a huge used size.
  m.used = m.total > m.available ? m.total - m.available : 0;
  // With 8000 kB in total and 6000 kB available this is 2000 / 8000 * 100 = 25.0. A total of 0, as
  // from empty text, gives 0.0 instead of a division by zero.
  m.percent = m.total ? round_to(double(m.total - std::min<std::uint64_t>(m.total, m.available)) /
                                     double(m.total) * 100.0,
                                 1)
                      : 0.0;
  return m;
}

std::optional<CpuTimes> parse_cpu_times(std::string_view stat) {
  // The first line; another place is looked for only in text the kernel did not write.
  std::size_t at = 0;
  // The space after "cpu" keeps out the per-processor lines such as "cpu0".
  if (!stat.starts_with("cpu ")) {
    at = stat.find("\ncpu ");
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  const char* p = stat.data() + at + 4;
  const char* const end = stat.data() + stat.size();
  CpuTimes out{};
  for (auto& counter : out) {
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    // Stopping at the line end keeps the next line's figures out; counters not reached stay 0 from
    // the initialisation.
    if (p == end || *p == '\n') break;
    // The field's leading digits, added up in the same pass (read every heartbeat); a field
    // that is not a number counts as 0.
    const char* const field = p;
    unsigned long long v = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    // digits10 is 19 for a 64-bit type: 19 digits always fit, while 20 may or may not. The sum
    // above may have wrapped by then, so it is discarded, and v stays 0 if leading_number finds
    // the value out of range.
    if (p - field > std::numeric_limits<unsigned long long>::digits10) {
      v = 0;  // a run that may not fit goes by leading_number's range
      leading_number(std::string_view(field, static_cast<std::size_t>(p - field)), v);
    }
    counter = v;
    while (p != end && !field_separator(*p)) ++p;
  }
  return out;
}

double cpu_percent_between(const CpuTimes& prev, const CpuTimes& now) {
  double d[10] = {};
  // A counter can be lower than in the earlier sample; the unsigned difference would then wrap to
  // an enormous value.
  for (std::size_t i = 0; i < now.size(); ++i)
    d[i] = now[i] > prev[i] ? double(now[i] - prev[i]) : 0.0;
  double total = 0;
  for (double x : d) total += x;
  total -= d[8] + d[9];  // guest time is already counted in user and nice
  // Indexes 3 and 4 are idle and iowait. Deltas of user 30 (10 of it guest), system 10, idle 60
  // and guest 10 add up to 110; less the guest time, total is 100, busy is 40 and the result is
  // 40.0.
  const double busy = total - d[3] - d[4];
  if (total <= 0) return 0.0;
  return round_to(std::max(0.0, busy) / total * 100.0, 1);
}

std::optional<double> parse_boot_time(std::string_view stat) {
  // From the end: only "processes", "procs_running", "procs_blocked" and "softirq" follow.
  std::size_t end = stat.size();  // of the line looked at next, its line end included
  while (end > 0) {
    // Searching only end - 1 bytes skips the line's own line end. In "btime 5\nx 1\n" the first
    // pass finds the "\n" at 7 and looks at "x 1\n"; the second has end = 8, finds none and takes
    // "btime 5\n" from 0.
    const void* nl = end > 1 ? ::memrchr(stat.data(), '\n', end - 1) : nullptr;
    const std::size_t begin = nl ? static_cast<const char*>(nl) - stat.data() + 1 : 0;
    const std::string_view line = stat.substr(begin, end - begin);
    double v = 0;
    if (line.starts_with("btime ") && leading_number(line.substr(6), v)) return v;
    end = begin;
  }
  return std::nullopt;
}

std::optional<std::string> cpuinfo_model_name(std::string_view cpuinfo) {
  for (auto line : split_lines(cpuinfo)) {
    if (line.substr(0, 10) != "model name") continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = text::trim_ascii(line.substr(colon + 1));
    // An empty name does not end the search; a later processor's entry may still have one.
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

std::vector<double> cpuinfo_mhz(std::string_view cpuinfo) {
  std::vector<double> out;
  for (auto line : split_lines(cpuinfo)) {
    if (line.substr(0, 7) != "cpu MHz") continue;
    const auto colon = line.find(':');
    double mhz = 0;
    // An entry without a readable figure adds nothing, so the list can be shorter than the number
    // of processors and its indexes are not processor numbers.
    if (colon != std::string_view::npos &&
        leading_number(text::trim_ascii(line.substr(colon + 1)), mhz))
      out.push_back(mhz);
  }
  return out;
}

std::vector<std::string> parse_device_filesystems(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text)) {
    if (line.substr(0, 5) == "nodev") continue;
    const auto t = text::trim_ascii(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

namespace {

// getmntent's decoding of one mount table field.
std::string decode_mount_field(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // One pass from left to right, so a decoded backslash is never read again as the start of an
    // escape: "\134040" becomes the four characters "\040", not a space.
    const std::string_view rest = s.substr(i);
    if (rest.substr(0, 4) == "\\040") {
      out.push_back(' ');
      // Three here and one from the loop step over the four characters of the escape.
      i += 3;
    } else if (rest.substr(0, 4) == "\\011") {
      out.push_back('\t');
      i += 3;
    } else if (rest.substr(0, 4) == "\\012") {
      out.push_back('\n');
      i += 3;
    } else if (rest.substr(0, 2) == "\\\\") {
      out.push_back('\\');
      i += 1;
    } else if (rest.substr(0, 4) == "\\134") {
      out.push_back('\\');
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<Partition> parse_mounts(std::string_view text) {
  std::vector<Partition> out;
  for (auto line : split_lines(text)) {
    std::vector<std::string_view> f;
    std::size_t i = 0;
    // Four fields are enough; the two numbers that end a mount line are not looked at.
    while (i < line.size() && f.size() < 4) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.empty() || f[0].front() == '#') continue;
    // Fills a short line up with empty views, so the four indexes below exist.
    f.resize(4);
    out.push_back({decode_mount_field(f[0]), decode_mount_field(f[1]), decode_mount_field(f[2]),
                   decode_mount_field(f[3])});
  }
  return out;
}

const char* tcp_state_name(unsigned st) {
  static const char* names[] = {"NONE",       "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  // The kernel's state number is the index: 0A in the table is 10, "LISTEN". The bound keeps
  // larger numbers from reading past the array.
  return st < 12 ? names[st] : "NONE";
}

namespace {

// All of `s` as a hex number, nothing else.
template <typename T>
bool whole_hex(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  // from_chars stops quietly at the first character that is not a hex digit, so the end pointer is
  // compared as well; "1F9x" fails.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view s, int family) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint16_t port = 0;
  // A port above FFFF does not fit the 16-bit type and fails too. Port 0 is how a listening
  // socket's remote side appears, so that row simply has no remote address.
  if (!whole_hex(s.substr(colon + 1), port) || port == 0) return std::nullopt;
  const auto hex = s.substr(0, colon);
  const std::size_t words = family == AF_INET ? 1 : 4;
  if (hex.size() != words * 8) return std::nullopt;
  unsigned char bytes[16] = {};
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t v = 0;
    if (!whole_hex(hex.substr(w * 8, 8), v)) return std::nullopt;
    std::memcpy(bytes + w * 4, &v, 4);  // the word's bytes as this machine stores them
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
  return SocketAddress{text, static_cast<int>(port)};
}

std::vector<SocketRow> parse_socket_table(std::string_view text, int family, int type) {
  std::vector<SocketRow> rows;
  const auto ls = split_lines(text);
  for (std::size_t i = 1; i < ls.size(); ++i) {
    const auto f = split_fields(ls[i]);
    // The inode is the tenth field, f[9], so a shorter line cannot be tied to a process.
    if (f.size() < 10) continue;
    SocketRow row;
    row.entry.family = family;
    row.entry.type = type;
    row.entry.local = parse_socket_address(f[1], family);
    row.entry.remote = parse_socket_address(f[2], family);
    unsigned st = 0;
    std::from_chars(f[3].data(), f[3].data() + f[3].size(), st, 16);
    // Datagram tables have a state column as well, but its figure is not reported as a TCP state.
    row.entry.status = type == SOCK_STREAM ? tcp_state_name(st) : "NONE";
    leading_number(f[9], row.inode);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velarix::proc
