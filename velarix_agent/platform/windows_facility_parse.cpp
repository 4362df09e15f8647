/*
 * Turns raw Windows counters, codes and byte buffers into the numbers and words that get reported.
 * The functions keep no state between calls: the processor figures need two samples from the
 * caller, and stable_boot_time needs its own earlier result. Unknown codes and unusable values
 * give a fallback such as 0, an empty string or a plain version number instead of an error.
 */
#include "velarix_agent/platform/windows_facility_parse.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

#include "velarix_agent/numbers.hpp"

namespace velarix::windows_facility {

namespace {

// Unsigned subtraction would wrap to a huge number if a counter went backwards, so that case
// counts as no growth.
std::uint64_t delta(std::uint64_t before, std::uint64_t after) { return after >= before ? after - before : 0; }

std::uint32_t read_u32(const unsigned char* p) {
  std::uint32_t v;
  // Copying bytes avoids a misaligned read, as p may point anywhere in a buffer; the caller must
  // ensure four readable bytes.
  std::memcpy(&v, p, sizeof v);  // the buffer is little-endian, as is every Windows machine
  return v;
}

}  // namespace

double filetime_to_epoch(std::uint64_t ticks) {
  if (ticks <= FILETIME_EPOCH_OFFSET) return 0.0;
  const std::uint64_t since = ticks - FILETIME_EPOCH_OFFSET;
  // Present-day tick counts exceed the 53 bits a double holds exactly, so whole seconds are split
  // off first. 15000000 ticks past the epoch give 1 + 0.5 = 1.5.
  return double(since / 10000000ULL) + double(since % 10000000ULL) / 1e7;
}

double system_cpu_percent(const SystemTimes& before, const SystemTimes& after) {
  const std::uint64_t idle = delta(before.idle, after.idle);
  const std::uint64_t kernel = delta(before.kernel, after.kernel);
  const std::uint64_t user = delta(before.user, after.user);
  const std::uint64_t total = kernel + user;
  if (total == 0) return 0.0;
  // Kernel time contains idle time, so idle is taken out here but stays in the total. Deltas of
  // idle 60, kernel 80 and user 20 give busy 40 of 100, so 40.0. The check stops a wrap when idle
  // grew more than kernel.
  const std::uint64_t busy = (kernel >= idle ? kernel - idle : 0) + user;
  return round_to(double(busy) / double(total) * 100.0, 1);
}

double process_cpu_percent(std::uint64_t cpu_before, std::uint64_t cpu_after, double wall_seconds) {
  // Written as a negation so that NaN is turned away too, along with zero and negative times.
  if (!(wall_seconds > 0)) return 0.0;
  const double cpu_seconds = double(delta(cpu_before, cpu_after)) / 1e7;
  return round_to(cpu_seconds / wall_seconds * 100.0, 1);
}

std::string tcp_state_word(std::uint32_t state) {
  static const char* const words[] = {"NONE",      "CLOSE",     "LISTEN",     "SYN_SENT", "SYN_RECV",
                                      "ESTABLISHED", "FIN_WAIT1", "FIN_WAIT2", "CLOSE_WAIT", "CLOSING",
                                      "LAST_ACK",  "TIME_WAIT", "DELETE_TCB"};
  // The code is the index, so the order of the table matters; 0 and codes past the end both give
  // "NONE".
  return state < std::size(words) ? words[state] : "NONE";
}

std::string service_state_word(std::uint32_t state) {
  // States start at 1, so the empty first entry keeps each word at its own code.
  static const char* const words[] = {"",        "stopped",          "start_pending", "stop_pending",
                                      "running", "continue_pending", "pause_pending", "paused"};
  return state < std::size(words) ? words[state] : "";
}

std::string service_start_word(std::uint32_t start_type) {
  static const char* const words[] = {"boot", "system", "automatic", "manual", "disabled"};
  return start_type < std::size(words) ? words[start_type] : "";
}

std::string link_address_text(const unsigned char* bytes, std::size_t length) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (i) out += ':';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xf];
  }
  return out;
}

std::string ipv4_mask_text(unsigned prefix_length) {
  if (prefix_length > 32) prefix_length = 32;
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. For 24 the shift is
  // 8, giving 0xffffff00.
  const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix_length);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

std::array<unsigned char, 16> ipv6_mask_bytes(unsigned prefix_length) {
  if (prefix_length > 128) prefix_length = 128;
  std::array<unsigned char, 16> out{};
  for (unsigned i = 0; i < 16; ++i) {
    // The prefix bits left for this byte, with a guard against unsigned wrap. For prefix 20, bytes
    // 0 and 1 are 0xff, byte 2 has 4 bits left and becomes 0xf0, and the rest are 0.
    const unsigned bits = prefix_length > i * 8 ? prefix_length - i * 8 : 0;
    out[i] = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff00u >> bits);
  }
  return out;
}

int link_speed_mbps(std::uint64_t bits_per_second) {
  if (bits_per_second == 0 || bits_per_second == ~std::uint64_t(0)) return 0;
  const std::uint64_t mbps = bits_per_second / 1000000ULL;
  // Division drops fractions, so speeds under 1 Mbit/s also give 0, as do those too large for an
  // int.
  return mbps > std::uint64_t(INT_MAX) ? 0 : int(mbps);
}

int mtu_value(std::uint32_t mtu) { return mtu > std::uint32_t(INT_MAX) ? 0 : int(mtu); }

int count_processor_cores(const unsigned char* buffer, std::size_t length) {
  constexpr std::uint32_t RELATION_PROCESSOR_CORE = 0;
  int cores = 0;
  std::size_t at = 0;
  while (length - at >= 8) {
    const std::uint32_t relation = read_u32(buffer + at);
    const std::uint32_t size = read_u32(buffer + at + 4);
    // A size of at least 8 makes the walk advance, and one within the remaining bytes keeps at
    // from passing length, so length - at can't wrap.
    if (size < 8 || size > length - at) break;
    if (relation == RELATION_PROCESSOR_CORE) ++cores;
    at += size;
  }
  return cores;
}

std::optional<double> average_mhz(const std::vector<std::uint32_t>& current_mhz) {
  double sum = 0;
  int n = 0;
  for (std::uint32_t mhz : current_mhz) {
    // Zero readings are left out of both the sum and the count: 0, 2000 and 3000 average to 2500.
    if (mhz == 0) continue;
    sum += mhz;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / n;
}

std::string windows_release(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                            bool workstation) {
  if (workstation) {
    if (major == 10 && minor == 0) return build >= 22000 ? "11" : "10";
    if (major == 6 && minor == 3) return "8.1";
    if (major == 6 && minor == 2) return "8";
    if (major == 6 && minor == 1) return "7";
    if (major == 6 && minor == 0) return "Vista";
  } else {
    if (major == 10 && minor == 0) {
      // Server releases share version 10.0, so the build decides. Thresholds must run from newest
      // to oldest, because the first match wins.
      if (build >= 26100) return "2025Server";
      if (build >= 20348) return "2022Server";
      if (build >= 17763) return "2019Server";
      return "2016Server";
    }
    if (major == 6 && minor == 3) return "2012ServerR2";
    if (major == 6 && minor == 2) return "2012Server";
    if (major == 6 && minor == 1) return "2008ServerR2";
    if (major == 6 && minor == 0) return "2008Server";
  }
  return std::to_string(major) + "." + std::to_string(minor);
}

std::string windows_version(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string machine_type(std::uint16_t architecture) {
  switch (architecture) {
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "AMD64";
    case 12: return "ARM64";
    default: return "";
  }
}

double stable_boot_time(std::optional<double> previous, double now_seconds, double uptime_seconds) {
  const double fresh = std::floor(now_seconds - uptime_seconds);
  // The caller must pass the last result back in for this to hold. With 1000 before, a fresh 1001
  // still returns 1000, while 1002 replaces it.
  if (previous && std::fabs(fresh - *previous) <= 1.0) return *previous;
  return fresh;
}

std::string drive_type_word(unsigned type) {
  switch (type) {
    case drive_type::REMOVABLE: return "removable";
    case drive_type::FIXED: return "fixed";
    case drive_type::REMOTE: return "remote";
    case drive_type::CDROM: return "cdrom";
    case drive_type::RAMDISK: return "ramdisk";
    default: return "";
  }
}

bool drive_kept_by_default(unsigned type) {
  return type == drive_type::REMOVABLE || type == drive_type::FIXED || type == drive_type::CDROM ||
         type == drive_type::RAMDISK;
}

std::string drive_opts(unsigned type, std::optional<bool> read_only) {
  const std::string word = drive_type_word(type);
  if (!read_only) return word;
  const std::string access = *read_only ? "ro" : "rw";
  // A type without a word gives the access alone, so no stray comma appears.
  return word.empty() ? access : access + "," + word;
}

std::string path_base_name(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  // A path ending in a separator gives an empty string, and one without separators comes back
  // whole.
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string account_text(std::string_view domain, std::string_view user) {
  if (domain.empty()) return std::string(user);
  return std::string(domain) + "\\" + std::string(user);
}

}  // namespace velarix::windows_facility
