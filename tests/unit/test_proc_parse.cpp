// The /proc readers over recorded files (tests/fixtures/proc: samples of a real machine,
// trimmed, and hand-made edge cases).
#include <gtest/gtest.h>
#include <mntent.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/linux/proc_parse.hpp"

namespace vx_unit_proc_parse {

using namespace velarix;
using namespace std::string_literals;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/proc/" + name, std::ios::binary);
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // missing file is reported and then read as empty text.
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text_of(const std::optional<SocketAddress>& a) {
  // An absent address becomes "-", so rows with and without a remote end fit one table of strings.
  return a ? a->ip + " " + std::to_string(a->port) : "-";
}

}  // namespace

TEST(ProcParse, StatLineNameIsUpToTheLastParenthesis) {
  struct Case {
    const char* file;
    std::string name;
    char state;
    unsigned long long cpu, start;
    long long rss;
  };
  // A process name may hold spaces and parentheses, and stat does not escape them. Ending "a) (b
  // c)" at the first parenthesis would give "a" and shift the state and all numbers after it.
  const Case cases[] = {
      {"stat_cat", "cat", 'R', 0, 1263336, 400},
      {"stat_odd_name", "a) (b c)", 'S', 10, 555, 12},
      {"stat_space_name", "my prog", 't', 10, 556, 13},
  };
  for (const auto& c : cases) {
    auto s = proc::parse_stat(fixture(c.file));
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(s) << c.file;
    EXPECT_EQ(s->name, c.name) << c.file;
    EXPECT_EQ(s->state, c.state) << c.file;
    EXPECT_EQ(s->cpu_ticks, c.cpu) << c.file;
    EXPECT_EQ(s->start_time, c.start) << c.file;
    EXPECT_EQ(s->rss_pages, c.rss) << c.file;
  }
  EXPECT_FALSE(proc::parse_stat(fixture("stat_truncated")));
  // The last text has 22 numbers after its state, enough to reach the resident size, which is the
  // 21st. It is the closing parenthesis standing before the opening one that makes it invalid.
  for (const char* bad : {"", "12 cat S 1 2 3",
                          "12 )cat( S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22"})
    EXPECT_FALSE(proc::parse_stat(bad)) << bad;
}

TEST(ProcParse, ProcessStatusNamesAndOwners) {
  const std::pair<char, const char*> states[] = {{'R', "running"},
                                                 {'S', "sleeping"},
                                                 {'D', "disk-sleep"},
                                                 {'Z', "zombie"},
                                                 {'t', "tracing-stop"},
                                                 {'x', "dead"},
                                                 {'I', "idle"},
                                                 {'?', "?"},
                                                 {'Q', "?"}};
  // Compares the characters; EXPECT_EQ on two C strings would compare pointers.
  for (auto [letter, word] : states) EXPECT_STREQ(proc::status_word(letter), word) << letter;

  struct Name {
    const char* stat_name;
    std::string cmdline;
    const char* shown;
  };
  // The kernel cuts the name in stat to 15 bytes. The file name of argv[0] replaces it only when
  // it continues the cut name: "systemd-journal" grows to "systemd-journald", but "python3" does
  // not start with "python3.11-work", so the stat name stays. The s suffix keeps the NUL
  // separators, at which a plain C string would end.
  const Name names[] = {
      {"vx-facility-lon", "/tmp/d/vx-facility-long-name-busy\0-c\0loop\0"s,
       "vx-facility-long-name-busy"},
      {"systemd-journal", "/lib/systemd/systemd-journald\0"s, "systemd-journald"},
      {"python3.11-work", "/usr/bin/python3\0job.py\0"s, "python3.11-work"},  // argv[0] elsewhere
      {"kworker/0:1-eve", "", "kworker/0:1-eve"},                             // kernel thread
      {"long-name-witho", "long-name-without-slash"s, "long-name-without-slash"},
  };
  for (const auto& n : names) EXPECT_EQ(proc::name_from_cmdline(n.stat_name, n.cmdline), n.shown);

  EXPECT_EQ(proc::parse_real_uid(fixture("status")), 0);
  // The four numbers are the real, effective, saved and file system ids. The first is wanted, 1000
  // and not 1001.
  EXPECT_EQ(proc::parse_real_uid("Name:\tx\nUid:\t1000\t1001\t1001\t1001\nGid:\t5\n"), 1000);
  EXPECT_EQ(proc::parse_real_uid("Uid:\t42\t42\t42\t42\n"), 42);
  // No Uid line gives no value instead of 0, because 0 is root.
  EXPECT_EQ(proc::parse_real_uid("Name:\tx\nGid:\t5\n"), std::nullopt);
  EXPECT_EQ(proc::parse_real_uid("Name:\tx\nUid:"), std::nullopt);  // cut short

  // The whole "socket:[digits]" form is required: empty brackets, a missing bracket or another
  // prefix gives no inode.
  EXPECT_EQ(proc::parse_socket_inode("socket:[480059]"), 480059u);
  for (const char* other :
       {"pipe:[12]", "/dev/null", "socket:[]", "socket:[12", "anon_inode:[eventfd]"})
    EXPECT_EQ(proc::parse_socket_inode(other), std::nullopt) << other;
}

TEST(ProcParse, MemoryWithAndWithoutMemAvailable) {
  struct Case {
    std::string text;
    std::uint64_t total_kb, available_kb, free_kb;
  };
  // available comes from MemAvailable when that line exists, else from MemFree plus Cached: 200 +
  // 300 = 500 in the reordered row. In the last row SwapCached must not be taken for Cached, and
  // the text ends without a line end.
  const Case cases[] = {
      {fixture("meminfo"), 24683500, 18967596, 10825480},
      {fixture("meminfo_no_available"), 2048000, 512000 + 300000, 512000},  // MemFree + Cached
      {fixture("meminfo_cached_over_total"), 1000000, 400000,
       400000},  // estimate over total: MemFree
      // In another order, and names that only start like the ones read.
      {"Cached: 300 kB\nMemFreeX: 9 kB\nMemTotal: 1000 kB\nMemFree: 200 kB\n", 1000, 500, 200},
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nSwapCached: 900 kB\nMemAvailable: 400 kB", 1000, 400,
       100},
  };
  for (const auto& c : cases) {
    MemoryInfo m = proc::parse_meminfo(c.text);
    // The file's kB are units of 1024 bytes, so 1000 kB are 1024000 bytes.
    EXPECT_EQ(m.total, c.total_kb * 1024) << c.text;
    EXPECT_EQ(m.available, c.available_kb * 1024) << c.text;
    EXPECT_EQ(m.free, c.free_kb * 1024) << c.text;
    // Cache that can be given back does not count as used: with 1000 total, 500 available and 200
    // free, used is 500 and not 800.
    EXPECT_EQ(m.used, m.total - m.available) << c.text;
    EXPECT_EQ(m.percent, round_to(double(m.used) / double(m.total) * 100.0, 1)) << c.text;
  }
  // (2048000 - 812000) / 2048000 is 60.35 percent, rounded to 60.4.
  EXPECT_EQ(proc::parse_meminfo(fixture("meminfo_no_available")).percent, 60.4);
  // A total of 0 must not be divided by; the percentage is 0.0 instead of NaN.
  MemoryInfo none = proc::parse_meminfo("");
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(none.percent, 0.0);
}

TEST(ProcParse, ProcessorTimesAndBootTime) {
  using T = proc::CpuTimes;
  const std::string stat = fixture("stat_system");
  // Counters keep the file's order: user, nice, system, idle, iowait, irq, softirq, steal, guest,
  // guest_nice.
  EXPECT_EQ(proc::parse_cpu_times(stat),
            (T{1142209, 513152, 360627, 494113, 2500, 0, 2070, 0, 0, 0}));
  EXPECT_EQ(proc::parse_boot_time(stat), 1797365529.0);
  // "cpu0" is one processor's line and must not pass for the sum over all of them.
  EXPECT_EQ(proc::parse_cpu_times("cpu0 1 2 3 4\nbtime 5\n"), std::nullopt);  // no aggregate line
  EXPECT_EQ(proc::parse_boot_time("cpu  1 2 3 4\n"), std::nullopt);

  // The cpu line wherever it is, as many counters as it has (the rest 0, beyond ten unused);
  // btime's line wherever it is, with or without a line end.
  const std::pair<const char*, T> times[] = {
      {"cpu  1 2 3 4", T{1, 2, 3, 4}},
      {"intr 9\ncpu  1 x 3\ncpu0 7 7 7\n", T{1, 0, 3}},
      {"cpu 1 2 3 4 5 6 7 8 9 10 11 12\n", T{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"cpu  12kB\t-3 x 007\nbtime 5", T{12, 0, 0, 7}},  // each field's leading digits
      {"cpu  18446744073709551615 18446744073709551616 000000000000000000000042",
       T{18446744073709551615ull, 0, 42}},  // 64 bits at most
  };
  // An unreadable field becomes 0 but keeps its place, so "1 x 3" gives 1, 0, 3 and later counters
  // do not shift. "12kB" gives 12 and "-3" gives 0, as a minus is not a digit. One above the
  // 64-bit maximum gives 0 too, and the field after it is still read, however many zeros lead it.
  for (const auto& [text, t] : times) EXPECT_EQ(proc::parse_cpu_times(text), t) << text;
  // When btime appears twice, the first line counts.
  const std::pair<const char*, double> boots[] = {
      {"btime 5", 5.0},
      {"btime 5\n", 5.0},
      {"cpu  1\nbtime 7\nprocesses 3\n", 7.0},
      {"\n\nbtime 8\n\n", 8.0},
      {"btime 9\nbtime x\n", 9.0},
  };
  for (const auto& [text, boot] : boots) EXPECT_EQ(proc::parse_boot_time(text), boot) << text;
  // The key must start its line and a number must follow. A 0 in place of no value would read as a
  // boot in 1970.
  for (const char* none : {"", "\n", "btime\n", "xbtime 5\n", "btime x"})
    EXPECT_EQ(proc::parse_boot_time(none), std::nullopt) << none;

  struct Case {
    T prev, now;
    double percent;
  };
  // The result is busy time over all time between two samples. In the first row user and system
  // grow by 100 each and idle by 200, so 200 of 400 is 50.0. Adding guest to user again would give
  // 80 of 130 instead of 50 of 100. The counters are unsigned, so one that goes back must not be
  // subtracted blindly, or it would wrap to a huge number.
  const Case cases[] = {
      {{100, 0, 100, 800, 0}, {200, 0, 200, 1000, 0}, 50.0},
      {{0, 0, 0, 0, 0}, {0, 0, 0, 100, 100}, 0.0},    // iowait is not busy
      {{}, {50, 0, 0, 50, 0, 0, 0, 0, 30, 0}, 50.0},  // guest is inside user
      {{100, 0, 0, 100}, {50, 0, 0, 200}, 0.0},       // a counter going back
      {{}, {1, 1, 1, 1}, 75.0},                       // no earlier sample
      {{5, 5, 5, 5}, {5, 5, 5, 5}, 0.0},              // no time passed
      {{0, 0, 0, 0}, {1, 0, 0, 2}, 33.3},
  };
  // Exact comparison of doubles works because the result is rounded to one decimal: a third
  // compares equal to 33.3.
  for (const auto& c : cases) EXPECT_EQ(proc::cpu_percent_between(c.prev, c.now), c.percent);
}

TEST(ProcParse, ProcessorDescription) {
  const std::string info = fixture("cpuinfo");
  EXPECT_EQ(proc::cpuinfo_model_name(info), "AMD EPYC");
  EXPECT_EQ(proc::cpuinfo_mhz(info), (std::vector<double>{2096.010, 2096.010}));
  // A blank model name is passed over for the next filled one, and the spaces around the value are
  // dropped.
  EXPECT_EQ(proc::cpuinfo_model_name("model name\t: \nmodel name\t: Second Name  \n"),
            "Second Name");
  EXPECT_EQ(proc::cpuinfo_model_name("processor\t: 0\nHardware\t: BCM2835\n"), std::nullopt);
  // A blank speed is left out, so the list can be shorter than the number of processors and an
  // index does not identify one.
  EXPECT_EQ(proc::cpuinfo_mhz("cpu MHz\t\t: 800.5\ncpu MHz\t\t: \ncpu MHz\t\t: 1200\n"),
            (std::vector<double>{800.5, 1200}));
}

TEST(ProcParse, FileSystemsAndMounts) {
  // The kernel marks types that need no block device with "nodev". The expected list holds disk
  // types such as ext4, in file order, and no proc or tmpfs.
  EXPECT_EQ(proc::parse_device_filesystems(fixture("filesystems")),
            (std::vector<std::string>{"ext3", "ext2", "ext4", "squashfs", "fuseblk", "xfs", "erofs",
                                      "btrfs"}));
  auto mounts = proc::parse_mounts(fixture("mounts"));
  // Guards the fixed indexes below.
  ASSERT_EQ(mounts.size(), 7u);
  EXPECT_EQ(mounts[0].device, "proc");
  EXPECT_EQ(mounts[5].device, "/dev/vda");
  EXPECT_EQ(mounts[5].mountpoint, "/");
  EXPECT_EQ(mounts[5].fstype, "ext4");
  EXPECT_EQ(mounts[5].opts,
            "rw,relatime,discard,no_prefetch_block_bitmaps,resv_strict,resuid=65534,resgid=65534");

  // The kernel writes a space, tab or backslash inside a field as an octal escape, \040 for a
  // space, since blanks separate the fields. The expected rows hold the real characters.
  auto odd = proc::parse_mounts(fixture("mounts_escaped"));
  struct Row {
    const char *device, *mountpoint, *fstype, *opts;
  };
  const Row want[] = {
      {"/dev/sdb1", "/media/usb stick", "vfat", "rw,nosuid,nodev,relatime"},
      {"/dev/sdc1", "/mnt/tab\tand\\back", "ext4", "rw"},
      {"none", "/run/none", "tmpfs", "rw"},
      {"/dev/sdd1", "/mnt/tabbed", "xfs", "ro"},
      {"/dev/sde1", "/mnt/short", "", ""},  // a line cut short
  };
  // The loop indexes both lists by the same number, so a difference in length has to end the test
  // here.
  ASSERT_EQ(odd.size(), std::size(want));
  for (std::size_t i = 0; i < odd.size(); ++i) {
    EXPECT_EQ(odd[i].device, want[i].device) << i;
    EXPECT_EQ(odd[i].mountpoint, want[i].mountpoint) << i;
    EXPECT_EQ(odd[i].fstype, want[i].fstype) << i;
    EXPECT_EQ(odd[i].opts, want[i].opts) << i;
  }
}

// The C library's reader is the reference: on this machine's table and on the odd lines.
TEST(ProcParse, MountTableReadsLikeGetmntent) {
  for (const std::string path :
       {std::string("/proc/self/mounts"), std::string(VX_FIXTURES_DIR) + "/proc/mounts_escaped"}) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto ours = proc::parse_mounts(text.str());
    std::vector<Partition> libc;
    FILE* f = ::setmntent(path.c_str(), "r");
    // Reading from a null stream would crash the whole test program, so a failed open ends the
    // test.
    ASSERT_NE(f, nullptr) << path;
    struct mntent ent {};
    char buf[8192];
    // The fields of ent point into buf, which the next call overwrites, so each row is stored
    // before reading on. A null return ends the table.
    while (::getmntent_r(f, &ent, buf, sizeof buf))
      libc.push_back({ent.mnt_fsname, ent.mnt_dir, ent.mnt_type, ent.mnt_opts});
    ::endmntent(f);
    ASSERT_EQ(ours.size(), libc.size()) << path;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].device, libc[i].device) << path << " " << i;
      EXPECT_EQ(ours[i].mountpoint, libc[i].mountpoint) << path << " " << i;
      EXPECT_EQ(ours[i].fstype, libc[i].fstype) << path << " " << i;
      EXPECT_EQ(ours[i].opts, libc[i].opts) << path << " " << i;
    }
  }
}

TEST(ProcParse, SocketTablesInBothFamilies) {
  struct Row {
    std::string local, remote, status;
    unsigned long long inode;
  };
  struct Case {
    const char* file;
    int family, type;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"net_tcp",
       AF_INET,
       SOCK_STREAM,
       {{"0.0.0.0 2024", "-", "LISTEN", 1227},
        {"127.0.0.1 49679", "-", "LISTEN", 480059},
        {"127.0.0.1 33068", "127.0.0.1 36369", "ESTABLISHED", 480058}}},
      {"net_tcp6",
       AF_INET6,
       SOCK_STREAM,
       {{":: 36369", "-", "LISTEN", 480057},
        {"::1 49137", "-", "LISTEN", 480056},
        {"::ffff:127.0.0.1 36369", "::ffff:127.0.0.1 33068", "ESTABLISHED", 0}}},
      {"net_udp", AF_INET, SOCK_DGRAM, {{"127.0.0.1 34605", "-", "NONE", 480061}}},
      {"net_udp6", AF_INET6, SOCK_DGRAM, {{"::1 52892", "-", "NONE", 480060}}},
      // byte order inside each word, an unknown state, a cut line (left out), a broken address
      {"net_tcp6_edge",
       AF_INET6,
       SOCK_STREAM,
       {{"2001:db8::1234:5678 443", "fe80::ffde:bc9a:1234:5678 54321", "TIME_WAIT", 0},
        {"::1 22", "::1 40000", "NONE", 77},
        {"-", "::1 80", "ESTABLISHED", 78}}},
  };
  for (const auto& c : cases) {
    auto rows = proc::parse_socket_table(fixture(c.file), c.family, c.type);
    ASSERT_EQ(rows.size(), c.rows.size()) << c.file;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& e = rows[i].entry;
      EXPECT_EQ(e.family, c.family);
      EXPECT_EQ(e.type, c.type);
      EXPECT_EQ(text_of(e.local), c.rows[i].local) << c.file << " row " << i;
      EXPECT_EQ(text_of(e.remote), c.rows[i].remote) << c.file << " row " << i;
      EXPECT_EQ(e.status, c.rows[i].status) << c.file << " row " << i;
      EXPECT_EQ(rows[i].inode, c.rows[i].inode) << c.file << " row " << i;
      // The tables name a socket by inode and not by process, so pid stays unset. The inode is the
      // link to an owner: 480059 above is also the number parse_socket_inode reads from
      // "socket:[480059]".
      EXPECT_FALSE(e.pid);
    }
  }
  for (const char* bad :
       {"0100007F", "0100007F:", "0100007F:XYZ", "100007F:0050", "0100007F:10000"})
    EXPECT_EQ(proc::parse_socket_address(bad, AF_INET), std::nullopt) << bad;
}

}  // namespace vx_unit_proc_parse
