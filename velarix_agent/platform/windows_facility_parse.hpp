#pragma once
// The pure parts of the Windows system facility: the conversions from what the native
// interfaces return (FILETIME counts, table codes, byte buffers) to the figures and words the
// facility reports. Portable, so they are tested on every system.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velarix::windows_facility {

// 100-nanosecond intervals between 1601-01-01 (the FILETIME origin) and the Unix epoch.
inline constexpr std::uint64_t FILETIME_EPOCH_OFFSET = 116444736000000000ULL;

// The two halves of a FILETIME as one count of 100-ns intervals.
constexpr std::uint64_t filetime_ticks(std::uint32_t low, std::uint32_t high) {
  return (std::uint64_t(high) << 32) | low;
}

// A FILETIME (100-ns intervals since 1601) as seconds since the Unix epoch; 0.0 for a time
// before the epoch (an unset FILETIME is 0).
double filetime_to_epoch(std::uint64_t ticks);

// A GetSystemTimes sample, in 100-ns intervals. Kernel time includes idle time.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// System-wide processor use between two samples: busy = (kernel - idle) + user, total =
// kernel + user (per-field deltas, a negative delta counts as 0); round1(busy / total * 100),
// 0.0 when no time passed.
double system_cpu_percent(const SystemTimes& before, const SystemTimes& after);

// One process's processor use: the growth of its kernel + user time (100-ns intervals) over
// `wall_seconds`, round1(cpu seconds / wall seconds * 100) (above 100 on several cores); 0.0
// when no wall time passed or the count went down.
double process_cpu_percent(std::uint64_t cpu_before, std::uint64_t cpu_after, double wall_seconds);

// The status word of a MIB_TCP_STATE code, in the words of the Linux table ("LISTEN",
// "ESTABLISHED", "SYN_RECV", "CLOSE", ...). DELETE_TCB gives "DELETE_TCB"; an unknown code
// gives "NONE".
std::string tcp_state_word(std::uint32_t state);

// The port of a socket table row: the low 16 bits of the DWORD, in network byte order.
constexpr int table_port(std::uint32_t dw) {
  return int(((dw & 0xffu) << 8) | ((dw >> 8) & 0xffu));
}

// The owner of a socket table row: pid 0 stands for no owner the system could name (a
// TIME_WAIT socket belongs to the idle process; some systems fill in no owners at all).
constexpr std::optional<std::int64_t> socket_owner(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return std::int64_t(pid);
}

// Service states (SERVICE_STOPPED = 1 ... SERVICE_PAUSED = 7): "stopped", "start_pending",
// "stop_pending", "running", "continue_pending", "pause_pending", "paused"; "" otherwise.
std::string service_state_word(std::uint32_t state);
// Service start types (SERVICE_BOOT_START = 0 ... SERVICE_DISABLED = 4): "boot", "system",
// "automatic", "manual", "disabled"; "" otherwise.
std::string service_start_word(std::uint32_t start_type);

// A link-layer address as lower-case hex pairs joined by ":" ("" for no bytes).
std::string link_address_text(const unsigned char* bytes, std::size_t length);

// The IPv4 netmask of a prefix length ("255.255.255.0" for 24; lengths above 32 count as 32).
std::string ipv4_mask_text(unsigned prefix_length);
// The IPv6 netmask bytes of a prefix length (lengths above 128 count as 128).
std::array<unsigned char, 16> ipv6_mask_bytes(unsigned prefix_length);

// TransmitLinkSpeed (bits per second) in Mbit/s; 0 when unknown (0 or all bits set).
int link_speed_mbps(std::uint64_t bits_per_second);
// The adapter's MTU; 0 when it is not a real size (the loopback reports all bits set).
int mtu_value(std::uint32_t mtu);

// The number of RelationProcessorCore records in a GetLogicalProcessorInformationEx buffer
// (each record: DWORD Relationship, DWORD Size, ...). A record that claims a size too small
// for its header or beyond the buffer ends the walk.
int count_processor_cores(const unsigned char* buffer, std::size_t length);

// The average of the non-zero current frequencies (MHz); nullopt when there are none.
std::optional<double> average_mhz(const std::vector<std::uint32_t>& current_mhz);

// The release name as the platform reports it: "10", "11" (build 22000 and later), "8.1",
// "8", "7", "Vista"; servers "2016Server", "2019Server", "2022Server", "2025Server",
// "2012ServerR2", ...; otherwise "major.minor".
std::string windows_release(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                            bool workstation);
// The version text: "major.minor.build".
std::string windows_version(std::uint32_t major, std::uint32_t minor, std::uint32_t build);
// The machine type of a PROCESSOR_ARCHITECTURE_* code: "AMD64", "ARM64", "x86", "ARM",
// "IA64"; "" for an unknown code.
std::string machine_type(std::uint16_t architecture);

// The boot time the facility reports, kept stable to the second: the wall clock minus the
// uptime jitters at second boundaries, so the previous figure stands while the fresh one is
// within a second of it; a larger difference (the wall clock was set) gives the fresh one.
double stable_boot_time(std::optional<double> previous, double now_seconds, double uptime_seconds);

// The GetDriveTypeW codes the facility names.
namespace drive_type {
inline constexpr unsigned UNKNOWN = 0;
inline constexpr unsigned NO_ROOT_DIR = 1;
inline constexpr unsigned REMOVABLE = 2;
inline constexpr unsigned FIXED = 3;
inline constexpr unsigned REMOTE = 4;
inline constexpr unsigned CDROM = 5;
inline constexpr unsigned RAMDISK = 6;
}  // namespace drive_type

// "fixed", "removable", "cdrom", "remote", "ramdisk"; "" for the others.
std::string drive_type_word(unsigned type);
// Whether the default partition listing keeps a drive of this type (local drives only:
// no network drives, no unknown or rootless ones).
bool drive_kept_by_default(unsigned type);
// The mount options of a drive: "rw,fixed" / "ro,cdrom"; without the volume information
// (no medium) only the type word.
std::string drive_opts(unsigned type, std::optional<bool> read_only);

// The last component of a Windows path ("C:\\Windows\\cmd.exe" -> "cmd.exe"); "\\" and "/"
// both separate.
std::string path_base_name(std::string_view path);

// An account as "DOMAIN\\user", or the bare user name when there is no domain.
std::string account_text(std::string_view domain, std::string_view user);

}  // namespace velarix::windows_facility
