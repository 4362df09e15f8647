// The conversions of the Windows system facility, on recorded and hand-made native values.
#include <gtest/gtest.h>

#include <cstring>

#include "velarix_agent/platform/windows_facility_parse.hpp"

namespace vx_unit_windows_facility_parse {

using namespace velarix::windows_facility;

// A tick is 100 ns, so 10,000,000 make a second: 15,000,000 ticks past the offset give 1.5. Ticks
// below the offset must give 0.0, because the unsigned subtraction would otherwise wrap to a huge
// time.
TEST(WindowsFacilityParse, FiletimeToEpochSeconds) {
  struct Case {
    std::uint64_t ticks;
    double seconds;
  };
  const Case cases[] = {
      {0, 0.0},                                   // unset
      {FILETIME_EPOCH_OFFSET - 1, 0.0},           // before the epoch
      {FILETIME_EPOCH_OFFSET, 0.0},               // the epoch itself
      {FILETIME_EPOCH_OFFSET + 15000000, 1.5},    // 1.5 s later
      {133480000000000000ULL, 1703526400.0},      // 2023-12-25T18:26:40Z
      {133480000001234567ULL, 1703526400.1234567},
  };
  // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so the last tick digit cannot be held
  // exactly; this comparison allows a few units of rounding.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(filetime_to_epoch(c.ticks), c.seconds) << c.ticks;
  // The low half is passed first, then the high half; swapping them would still compile.
  EXPECT_EQ(filetime_ticks(0x89abcdefu, 0x01234567u), 0x0123456789abcdefULL);
}

// Kernel time already contains idle time, so the total is kernel plus user, and busy is that total
// less idle. In the first case 1.6 s + 0.4 s = 2.0 s in total, 0.5 s of it busy.
TEST(WindowsFacilityParse, SystemCpuPercentCountsIdleInsideKernelTime) {
  struct Case {
    // The initialisers below give idle, kernel and user in that order.
    SystemTimes before, after;
    double percent;
  };
  const Case cases[] = {
      // 1 s of two processors: 1.5 s idle (inside kernel 1.6 s), 0.4 s user -> 25 % busy
      {{100, 200, 300}, {100 + 15000000, 200 + 16000000, 300 + 4000000}, 25.0},
      {{0, 0, 0}, {0, 10, 0}, 100.0},                    // all kernel, no idle
      {{0, 0, 0}, {10, 10, 0}, 0.0},                     // all idle
      {{5, 5, 5}, {5, 5, 5}, 0.0},                       // no time passed
      {{0, 0, 0}, {1, 3, 0}, 66.7},                      // round1
      {{100, 100, 100}, {50, 40, 110}, 100.0},           // counters went back: deltas count as 0
      {{0, 0, 0}, {20, 10, 10}, 50.0},                   // idle above kernel (bogus): user only
  };
  // Exact equality holds the result to one decimal: 2 busy ticks of 3 must give 66.7, not 66.666.
  for (const Case& c : cases)
    EXPECT_EQ(system_cpu_percent(c.before, c.after), c.percent)
        << c.after.idle << " " << c.after.kernel << " " << c.after.user;
}

// The tick difference becomes seconds and is divided by wall time, with no cap at 100: 30,000,000
// ticks are 3 s, which over 1.5 s makes 200 %. A counter that fell, or wall time of zero or less,
// gives 0.
TEST(WindowsFacilityParse, ProcessCpuPercent) {
  struct Case {
    std::uint64_t before, after;
    double wall;
    double percent;
  };
  const Case cases[] = {
      {0, 5000000, 1.0, 50.0},       // 0.5 s of processor in 1 s
      {0, 30000000, 1.5, 200.0},     // several cores
      {10, 10, 2.0, 0.0},
      {100, 50, 1.0, 0.0},           // went down (another process's figures)
      {0, 10000000, 0.0, 0.0},       // no wall time
      {0, 10000000, -1.0, 0.0},
      {0, 1000000, 3.0, 3.3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(process_cpu_percent(c.before, c.after, c.wall), c.percent) << c.after << " " << c.wall;
}

TEST(WindowsFacilityParse, TableCodesToWords) {
  const std::pair<std::uint32_t, const char*> tcp[] = {
      {1, "CLOSE"},      {2, "LISTEN"},   {3, "SYN_SENT"},  {4, "SYN_RECV"},   {5, "ESTABLISHED"},
      {6, "FIN_WAIT1"},  {7, "FIN_WAIT2"}, {8, "CLOSE_WAIT"}, {9, "CLOSING"},  {10, "LAST_ACK"},
      {11, "TIME_WAIT"}, {12, "DELETE_TCB"}, {0, "NONE"},   {13, "NONE"},      {0xffffffffu, "NONE"}};
  // An unknown TCP state reads "NONE", while the two service tables below answer an unknown code
  // with an empty string.
  for (auto [code, word] : tcp) EXPECT_EQ(tcp_state_word(code), word) << code;

  const std::pair<std::uint32_t, const char*> state[] = {
      {1, "stopped"}, {2, "start_pending"}, {3, "stop_pending"}, {4, "running"},
      {5, "continue_pending"}, {6, "pause_pending"}, {7, "paused"}, {0, ""}, {8, ""}};
  for (auto [code, word] : state) EXPECT_EQ(service_state_word(code), word) << code;

  const std::pair<std::uint32_t, const char*> start[] = {
      {0, "boot"}, {1, "system"}, {2, "automatic"}, {3, "manual"}, {4, "disabled"}, {5, ""}, {99, ""}};
  for (auto [code, word] : start) EXPECT_EQ(service_start_word(code), word) << code;

  // The port DWORD holds the port in network byte order in its low 16 bits.
  const std::pair<std::uint32_t, int> ports[] = {
      {0x5000, 80}, {0xbb01, 443}, {0xffff, 65535}, {0, 0}, {0xabcd0100, 1}};
  // The two low bytes are swapped, so 0xbb01 becomes 0x01bb, which is 443. The upper half is
  // ignored: 0xabcd0100 still gives port 1.
  for (auto [dw, port] : ports) EXPECT_EQ(table_port(dw), port) << dw;
  // Process id 0 means no owner. Ids with the top bit set must stay positive, so 0xfffffffc is
  // 4294967292 and not -4.
  EXPECT_EQ(socket_owner(0), std::nullopt);
  EXPECT_EQ(socket_owner(4), 4);
  EXPECT_EQ(socket_owner(0xfffffffcu), 0xfffffffcLL);
}

TEST(WindowsFacilityParse, AddressesAndMasks) {
  const unsigned char mac[] = {0x00, 0x1A, 0x2b, 0xC3, 0xfe, 0xff};
  EXPECT_EQ(link_address_text(mac, 6), "00:1a:2b:c3:fe:ff");
  EXPECT_EQ(link_address_text(mac, 1), "00");
  EXPECT_EQ(link_address_text(mac, 0), "");

  const std::pair<unsigned, const char*> v4[] = {{0, "0.0.0.0"},        {8, "255.0.0.0"},
                                                 {20, "255.255.240.0"}, {24, "255.255.255.0"},
                                                 {32, "255.255.255.255"}, {33, "255.255.255.255"},
                                                 {255, "255.255.255.255"}};
  // Lengths above 32 count as 32. For 20, two full bytes leave 4 bits, and the top four bits of a
  // byte are 240.
  for (auto [len, text] : v4) EXPECT_EQ(ipv4_mask_text(len), text) << len;

  // The expected mask is described as a run of 0xff bytes, then one partial byte, then zeros.
  // Length 65 is 8 full bytes and one more bit, 0x80.
  struct V6 {
    unsigned len;
    int full_bytes;
    unsigned char partial;
  };
  for (const V6& c : {V6{0, 0, 0}, V6{64, 8, 0}, V6{65, 8, 0x80}, V6{127, 15, 0xfe}, V6{128, 16, 0},
                      V6{200, 16, 0}}) {
    auto m = ipv6_mask_bytes(c.len);
    for (int i = 0; i < 16; ++i) {
      // With 16 full bytes the partial value is never reached, which is why the entries for 128
      // and 200 can leave it at 0.
      const unsigned char want = i < c.full_bytes ? 0xff : i == c.full_bytes ? c.partial : 0;
      EXPECT_EQ(m[i], want) << "prefix " << c.len << " byte " << i;
    }
  }
}

TEST(WindowsFacilityParse, LinkSpeedAndMtu) {
  const std::pair<std::uint64_t, int> speeds[] = {{0, 0},
                                                  {~std::uint64_t(0), 0},  // unknown
                                                  {1000000000ULL, 1000},
                                                  {100000000ULL, 100},
                                                  {999999ULL, 0},
                                                  {10000000000ULL, 10000},
                                                  {std::uint64_t(1) << 62, 0}};  // beyond int
  // Bits per second are cut down to whole megabits, so 999999 gives 0. A speed whose megabits do
  // not fit an int also gives 0 instead of a wrapped number.
  for (auto [bps, mbps] : speeds) EXPECT_EQ(link_speed_mbps(bps), mbps) << bps;
  EXPECT_EQ(mtu_value(1500), 1500);
  EXPECT_EQ(mtu_value(0xffffffffu), 0);  // the loopback's "no size"
}

namespace {

// A GetLogicalProcessorInformationEx buffer of records (relationship, size), each padded to
// its size.
std::vector<unsigned char> records(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& recs) {
  std::vector<unsigned char> out;
  for (auto [rel, size] : recs) {
    const std::size_t at = out.size();
    // At least 8 bytes are reserved so the header fits even when the stored size claims 0 or 4;
    // the false size itself is written unchanged for the parser to meet.
    out.resize(at + std::max<std::uint32_t>(size, 8));
    std::memcpy(out.data() + at, &rel, 4);
    std::memcpy(out.data() + at + 4, &size, 4);
  }
  return out;
}

}  // namespace

// Relationship 0 marks a core. A record with a bad size is not counted itself, and neither is
// anything after it, so those cases yield 1 although three records carry relationship 0.
TEST(WindowsFacilityParse, CountsProcessorCoreRecords) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> recs;
    std::size_t cut;  // bytes taken off the end
    int cores;
  };
  const Case cases[] = {
      {{{0, 48}, {0, 48}, {0, 48}, {0, 48}}, 0, 4},
      {{{0, 48}, {2, 80}, {0, 48}, {1, 40}, {3, 72}}, 0, 2},  // cache, package, group records skipped
      {{}, 0, 0},
      {{{0, 48}, {0, 48}}, 10, 1},       // the last record runs past the buffer
      {{{0, 48}, {0, 0}, {0, 48}}, 0, 1}, // a zero size ends the walk (no endless loop)
      {{{0, 48}, {0, 4}, {0, 48}}, 0, 1}, // a size below the header ends it too
  };
  for (const Case& c : cases) {
    auto buf = records(c.recs);
    // Cutting 10 from 96 bytes leaves 86, while the second record needs bytes 48 to 96. A cut must
    // not exceed the buffer, or the unsigned length would wrap.
    EXPECT_EQ(count_processor_cores(buf.data(), buf.size() - c.cut), c.cores) << c.recs.size();
  }
}

// Zeros are dropped from the count as well as the sum, so 0 and 2000 average 2000, not 1000. With
// nothing left to divide by there is no value.
TEST(WindowsFacilityParse, AverageMhzLeavesOutZeros) {
  EXPECT_EQ(average_mhz({2400, 2400, 3600, 3600}), 3000.0);
  EXPECT_EQ(average_mhz({0, 2000}), 2000.0);
  EXPECT_EQ(average_mhz({0, 0}), std::nullopt);
  EXPECT_EQ(average_mhz({}), std::nullopt);
}

// Version 10.0 is told apart by build number, and the workstation flag picks the naming: build
// 26100 is "11" or "2025Server". A version without a name of its own, such as 5.1, falls back to
// major.minor.
TEST(WindowsFacilityParse, OsStrings) {
  struct Case {
    std::uint32_t major, minor, build;
    bool workstation;
    const char* release;
  };
  const Case cases[] = {
      {10, 0, 19045, true, "10"},          {10, 0, 22000, true, "11"},
      {10, 0, 26100, true, "11"},          {6, 3, 9600, true, "8.1"},
      {6, 2, 9200, true, "8"},             {6, 1, 7601, true, "7"},
      {6, 0, 6002, true, "Vista"},         {5, 1, 2600, true, "5.1"},
      {10, 0, 14393, false, "2016Server"}, {10, 0, 17763, false, "2019Server"},
      {10, 0, 20348, false, "2022Server"}, {10, 0, 26100, false, "2025Server"},
      {6, 3, 9600, false, "2012ServerR2"}, {6, 1, 7601, false, "2008ServerR2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windows_release(c.major, c.minor, c.build, c.workstation), c.release) << c.build;
  EXPECT_EQ(windows_version(10, 0, 19045), "10.0.19045");

  const std::pair<std::uint16_t, const char*> arch[] = {
      {9, "AMD64"}, {12, "ARM64"}, {0, "x86"}, {5, "ARM"}, {6, "IA64"}, {0xffff, ""}};
  for (auto [code, word] : arch) EXPECT_EQ(machine_type(code), word) << code;
}

// The arguments are the previous figure, the wall clock and the uptime; the fresh figure is clock
// less uptime, rounded down. A fresh figure one second away from the previous one keeps the
// previous one.
TEST(WindowsFacilityParse, BootTimeStaysStableToTheSecond) {
  // The first figure: whole seconds.
  EXPECT_EQ(stable_boot_time(std::nullopt, 1000.7, 100.2), 900.0);
  // Jitter at a second boundary keeps the previous figure.
  EXPECT_EQ(stable_boot_time(900.0, 1001.01, 100.02), 900.0);  // fresh 900
  // 1001.0 - 99.99 is 901.01, so rounding down alone would move the boot time by a second.
  EXPECT_EQ(stable_boot_time(900.0, 1001.0, 99.99), 900.0);   // fresh 901
  EXPECT_EQ(stable_boot_time(900.0, 1000.0, 100.5), 900.0);   // fresh 899
  EXPECT_EQ(stable_boot_time(900.0, 1000.9, 99.0), 900.0);    // fresh 901
  // The wall clock was set: the fresh figure.
  EXPECT_EQ(stable_boot_time(900.0, 4600.0, 100.0), 4500.0);
  // A five second difference already counts as a changed clock, also when it goes backwards.
  EXPECT_EQ(stable_boot_time(900.0, 1000.0, 105.0), 895.0);
}

TEST(WindowsFacilityParse, DrivesPathsAndAccounts) {
  using namespace drive_type;
  struct Case {
    unsigned type;
    // Without a value the options carry neither "ro" nor "rw", as for the first CDROM case.
    std::optional<bool> read_only;
    const char* opts;
    bool kept;
  };
  const Case cases[] = {
      {FIXED, false, "rw,fixed", true},         {FIXED, true, "ro,fixed", true},
      {CDROM, std::nullopt, "cdrom", true},     {CDROM, true, "ro,cdrom", true},
      {REMOVABLE, false, "rw,removable", true}, {RAMDISK, false, "rw,ramdisk", true},
      {REMOTE, false, "rw,remote", false},      {UNKNOWN, std::nullopt, "", false},
      {NO_ROOT_DIR, false, "rw", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drive_opts(c.type, c.read_only), c.opts) << c.type;
    // Whether a drive is kept depends on its type alone; the read-only state plays no part.
    EXPECT_EQ(drive_kept_by_default(c.type), c.kept) << c.type;
  }

  const std::pair<const char*, const char*> names[] = {
      {"C:\\Windows\\System32\\cmd.exe", "cmd.exe"}, {"C:/tools/a b.exe", "a b.exe"},
      {"plain.exe", "plain.exe"}, {"C:\\dir\\", ""}, {"", ""},
      {"\\\\?\\C:\\Program Files\\\xc3\xa9t\xc3\xa9.exe", "\xc3\xa9t\xc3\xa9.exe"}};
  // Both slashes separate, and a path ending in one has an empty base name. UTF-8 bytes pass
  // through unchanged.
  for (auto [path, base] : names) EXPECT_EQ(path_base_name(path), base) << path;

  EXPECT_EQ(account_text("NT AUTHORITY", "SYSTEM"), "NT AUTHORITY\\SYSTEM");
  // An empty domain drops the backslash too, so the result is not "\alice".
  EXPECT_EQ(account_text("", "alice"), "alice");
}

}  // namespace vx_unit_windows_facility_parse
