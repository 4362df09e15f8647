// quarantine_file against paths that an unprivileged local user shapes: folders swapped for
// links while the request runs, links on the path, names at the file system's length limit
// and names that are not UTF-8. The agent runs as root; the user here is nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "file_tree.hpp"
#include "forked_child.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_disk_usage/check_disk_usage.hpp"
#include "velarix_agent/tools/quarantine_file/quarantine_file.hpp"

namespace vx_unit_quarantine_file_hostile {

using namespace velarix;
using namespace velarix::tools;
namespace fs = std::filesystem;

namespace {

// Passed as both user and group id when a test hands a path to this user. Changing an owner needs
// root, so the helpers below fail when the tests run without it.
constexpr uid_t NOBODY = 65534;
// The two contents must stay different, since the race tells by content alone whose file ended up
// in the store.
const std::string ROOT_CONTENT = "root's own file: never to leave its folder\n";
const std::string USER_CONTENT = "the user's file\n";

// A host whose clock stands at 31 January 2025, 14:03:22, which the last naming test expects as
// 20250131_140322. Tests that want a later stamp add to the clock themselves.
Host linux_host() {
  Host h = fake_host("Linux");
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 22;
  // -1 lets mktime work out daylight saving time, so the local hour stays 14 in the zone the tests
  // run in.
  tm.tm_isdst = -1;
  fakes_of(h).clock.wall = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  fakes_of(h).facility.os.node = "box-1";
  return h;
}

json quarantine(const Host& h, const std::string& path, const std::string& store) {
  return QuarantineFileTool::_quarantine(h, json{{"file_path", path}}, store);
}

using vx_test::names_in;

// The size check comes first because the subtraction would wrap around for a text shorter than the
// tail, and compare would then throw.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// Without a newline find gives npos, and substr then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The side file's four lines, each with its key.
bool meta_complete(const std::string& meta) {
  const char* keys[] = {"original_path=", "quarantined_at=", "size_bytes=", "hostname="};
  std::size_t pos = 0;
  for (const char* key : keys) {
    // Each line must end in a newline, so a side file cut off within its last line counts as
    // incomplete even when its key is there.
    const std::size_t eol = meta.find('\n', pos);
    if (eol == std::string::npos || meta.compare(pos, std::strlen(key), key) != 0) return false;
    pos = eol + 1;
  }
  // Anything after the fourth line makes the side file incomplete too.
  return pos == meta.size();
}

// Strict UTF-8: no stray continuation byte, no character cut short, no surrogate, no
// overlong form.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // The lead byte gives the number n of bytes that follow and the top bits of the character. For
    // e5 a0 b1, n is 2 and cp starts at 5; the two following bytes make it 0x160 and then 0x5831.
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the character sits at i + n, so that index must lie inside the string.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by n, the smallest value that needs so many following bytes. The pair c0 80 decodes
    // to 0, which is below 0x80, and is refused as overlong.
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The unnamed stream closes at the end of its statement, so the content is on disk before owner
// and mode change. A failed ASSERT leaves only this helper; the calling test goes on.
void write_file(const std::string& path, const std::string& content, uid_t owner, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// lchown changes a link itself. With chown, the call for `att/dl` would give root's victim folder
// to nobody.
void own_by_nobody(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
}

// The hostile user: a child running as nobody that exchanges the folder `att/d` and the link
// `att/dl` as fast as it can, and puts its own file back into the real folder whenever a
// quarantine took it. It stops when killed, when the test process goes away, or after 60 s.
class Swapper {
 public:
  // Returns once the child has made a first exchange or failed to. The child sends 'r' or 'x'
  // through the pipe; if it ends earlier, the pipe closes without a byte and running() stays
  // false.
  explicit Swapper(const std::string& att) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // Taken before the fork, so the child can notice that its parent has gone: getppid() then
    // gives another process.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      if (!vx_test::drop_to_nobody()) _exit(3);
      const int dir = ::open(att.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      // Opened before the first exchange, while "d" is still the folder. The descriptor stays with
      // that folder whatever name it bears later, so the child can refill it at any moment of the
      // swapping.
      const int real = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      // RENAME_EXCHANGE swaps the two names in one step, so neither is ever missing. This first
      // swap also shows whether the file system supports it.
      char ok = (dir >= 0 && real >= 0 && ::renameat2(dir, "d", dir, "dl", RENAME_EXCHANGE) == 0)
                    ? 'r'
                    : 'x';
      (void)::write(fds[1], &ok, 1);
      ::close(fds[1]);
      if (ok != 'r') _exit(2);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (unsigned long n = 0; ::getppid() == parent; ++n) {
        (void)::renameat2(dir, "d", dir, "dl", RENAME_EXCHANGE);
        struct stat st {};
        // Looked up through the descriptor and not through `att/d`, which may be the link to
        // root's folder just now.
        if (::fstatat(real, "f", &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // Complete before it has the name: a quarantine never sees half of it.
          const int fd = ::openat(real, "f.new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd >= 0) {
            (void)::write(fd, USER_CONTENT.data(), USER_CONTENT.size());
            ::close(fd);
            (void)::renameat(real, "f.new", real, "f");
          }
        }
        // The clock is read once in 1024 rounds, so that the time limit hardly slows the swapping.
        if ((n & 1023) == 0 && std::chrono::steady_clock::now() > until) break;
      }
      // _exit ends the child without running the exit handlers and static destructors it inherited
      // from the test process.
      _exit(0);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    // A closed pipe also makes poll return 1; read then gives nothing and c stays 0. The wait ends
    // after 5 s if the child hangs.
    if (::poll(&p, 1, 5000) == 1) (void)::read(fds[0], &c, 1);
    ::close(fds[0]);
    running_ = c == 'r';
  }
  ~Swapper() { stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  bool running() const { return running_; }
  // Can be called twice, as the test calls it and the destructor does so again. After waitpid the
  // child is gone, so the folders no longer change under the checks that follow.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  // The -1 must never reach kill, where it would address every process that may be signalled;
  // hence the test for a positive value in stop().
  pid_t pid_ = -1;
  bool running_ = false;
};

// What the quarantines of the race left behind that must never be.
struct Violations {
  int root_file_lost = 0;          // victim/f missing or changed after an attempt
  int wrong_file_reported = 0;     // "quarantined": true, but the store holds something else
  int root_content_in_store = 0;   // a file of the store holds root's content
  int root_content_with_user = 0;  // root's content below the user's folder
  int file_without_meta = 0;
  int meta_without_file = 0;
  int incomplete_meta = 0;
  int total() const {
    return root_file_lost + wrong_file_reported + root_content_in_store + root_content_with_user +
           file_without_meta + meta_without_file + incomplete_meta;
  }
  std::string text() const {
    return "root file lost " + std::to_string(root_file_lost) + ", wrong file reported " +
           std::to_string(wrong_file_reported) + ", root content in the store " +
           std::to_string(root_content_in_store) + ", root content in the user's folder " +
           std::to_string(root_content_with_user) + ", file without side file " +
           std::to_string(file_without_meta) + ", side file without file " +
           std::to_string(meta_without_file) + ", incomplete side file " +
           std::to_string(incomplete_meta);
  }
};

// Looks at the store as a whole after the race, so it also finds files that no answer mentioned.
void check_store(const std::string& store, Violations& v) {
  for (const std::string& name : names_in(store)) {
    const std::string p = store + "/" + name;
    std::error_code ec;
    // symlink_status does not follow links, so a link in the store is skipped and not judged by
    // its target.
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) continue;
    // Checked before the name is looked at, so a leftover under some other name is found as well.
    if (vx_test::read_text(p) == ROOT_CONTENT) ++v.root_content_in_store;
    if (ends_with(name, ".quarantined")) {
      if (!fs::exists(p + ".meta", ec))
        ++v.file_without_meta;
      else if (!meta_complete(vx_test::read_text(p + ".meta")))
        ++v.incomplete_meta;
    } else if (ends_with(name, ".quarantined.meta")) {
      // Cutting the 5 characters of ".meta" gives the name of the file that the side file belongs
      // to.
      if (!fs::exists(p.substr(0, p.size() - 5), ec)) ++v.meta_without_file;
    }
  }
}

}  // namespace

// Both the real folder and the link's target hold an "f", so `att/d/f` names the user's file or
// root's depending on the moment. An attempt may be refused; only a wrong outcome counts as a
// violation.
TEST(QuarantineRace, FolderExchangedWithALinkNeverReachesRootsFile) {
  vx_test::TempTree t;
  const std::string att = t.dir("att");
  const std::string d = t.dir("att/d");
  const std::string victim = t.dir("victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  const std::string root_file = victim + "/f";
  write_file(root_file, ROOT_CONTENT, 0, 0600);
  own_by_nobody(att);
  own_by_nobody(d);
  write_file(d + "/f", USER_CONTENT, NOBODY, 0644);
  fs::create_symlink(victim, att + "/dl");
  own_by_nobody(att + "/dl");
  const std::string store = t.path("store");
  Host h = linux_host();

  // Without the race the user's own file is quarantined like any other.
  const json calm = quarantine(h, d + "/f", store);
  // Shows that this layout can be quarantined at all; otherwise a race in which everything is
  // refused would prove nothing.
  ASSERT_EQ(calm["quarantined"], true) << calm.dump();
  EXPECT_EQ(vx_test::read_text(calm["quarantine_path"].get<std::string>()), USER_CONTENT);
  write_file(d + "/f", USER_CONTENT, NOBODY, 0644);

  // Declared after the temporary tree and so destroyed before it: the child is dead by then, even
  // if an ASSERT ends the test early.
  Swapper swapper(att);
  ASSERT_TRUE(swapper.running()) << "the exchange of a folder and a link failed";
  Violations v;
  int attempts = 0, moved = 0;
  // The 12 s stay far below the child's own limit of 60 s, so the swapping lasts through all
  // attempts.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  for (; attempts < 300 && std::chrono::steady_clock::now() < until; ++attempts) {
    // The stamp in a stored name has whole seconds, so each attempt gets one of its own, starting
    // with 14:03:23.
    fakes_of(h).clock.wall += std::chrono::seconds(1);
    const json r = quarantine(h, d + "/f", store);
    if (r.value("quarantined", false)) {
      ++moved;
      if (vx_test::read_text(r["quarantine_path"].get<std::string>()) != USER_CONTENT)
        ++v.wrong_file_reported;
    }
    // Read through the victim folder, which is not swapped. The file is put back after a loss, or
    // each later attempt would count the same loss again.
    if (vx_test::read_text(root_file) != ROOT_CONTENT) {
      ++v.root_file_lost;
      write_file(root_file, ROOT_CONTENT, 0, 0600);  // through root's own folders
    }
  }
  swapper.stop();
  check_store(store, v);
  std::error_code ec;
  // The iterator does not enter linked folders by default. If it did, it would reach root's file
  // in its proper place through the link and report it as a violation.
  for (auto it = fs::recursive_directory_iterator(att, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
        vx_test::read_text(it->path()) == ROOT_CONTENT)
      ++v.root_content_with_user;
  // Printed on success too, since the number of attempts and moves tells how much of a race took
  // place.
  std::printf("[ race ] %d attempts, %d quarantined, %d violations: %s\n", attempts, moved,
              v.total(), v.text().c_str());
  EXPECT_EQ(v.total(), 0) << attempts << " attempts, " << moved << " quarantined: " << v.text();
  EXPECT_EQ(vx_test::read_text(root_file), ROOT_CONTENT);
}

// Three links that differ in who owns the link and who owns what it leads to. Only the user's link
// into root's folder is refused.
TEST(QuarantineLinks, UserLinksToOthersFoldersAreRefusedOwnAndRootsLinksFollowed) {
  vx_test::TempTree t;
  Host h = linux_host();
  const std::string store = t.path("store");

  // nobody's link to root's folder: refused, nothing moves.
  const std::string victim = t.dir("victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  write_file(victim + "/f", ROOT_CONTENT, 0, 0600);
  const std::string att = t.dir("att");
  own_by_nobody(att);
  fs::create_symlink(victim, att + "/d");
  own_by_nobody(att + "/d");
  const json refused = quarantine(h, att + "/d/f", store);
  EXPECT_EQ(refused["quarantined"], false) << refused.dump();
  EXPECT_TRUE(starts_with(refused.value("error", ""), "Cannot access file: ")) << refused.dump();
  EXPECT_EQ(vx_test::read_text(victim + "/f"), ROOT_CONTENT);
  // A refusal must leave neither a file nor a side file behind.
  EXPECT_TRUE(names_in(store).empty());

  // root's link (relative) to root's folder: followed; the side file says where the file was.
  const std::string real = t.dir("real");
  write_file(real + "/x", "root's x", 0, 0644);
  fs::create_symlink("real", t.path("lnk"));
  fakes_of(h).clock.wall += std::chrono::seconds(1);
  const json followed = quarantine(h, t.path("lnk/x"), store);
  ASSERT_EQ(followed["quarantined"], true) << followed.dump();
  // The answer repeats the path as it was asked for, while the side file below records the
  // resolved one, real/x.
  EXPECT_EQ(followed["original_path"], t.path("lnk/x"));
  const std::string q = followed["quarantine_path"];
  EXPECT_EQ(vx_test::read_text(q), "root's x");
  EXPECT_EQ(first_line(vx_test::read_text(q + ".meta")), "original_path=" + real + "/x");
  EXPECT_FALSE(fs::exists(real + "/x"));

  // nobody's link to nobody's folder holding nobody's file: followed.
  const std::string mine = t.dir("att/mine");
  own_by_nobody(mine);
  write_file(mine + "/f", USER_CONTENT, NOBODY, 0644);
  fs::create_symlink("mine", att + "/own");
  own_by_nobody(att + "/own");
  fakes_of(h).clock.wall += std::chrono::seconds(1);
  const json own = quarantine(h, att + "/own/f", store);
  ASSERT_EQ(own["quarantined"], true) << own.dump();
  EXPECT_EQ(own["original_path"], att + "/own/f");
  EXPECT_EQ(vx_test::read_text(own["quarantine_path"].get<std::string>()), USER_CONTENT);
  EXPECT_FALSE(fs::exists(mine + "/f"));
}

TEST(QuarantineNames, LongNamesAreShortenedToFitWithTheirExtensionsAndWholeCharacters) {
  vx_test::TempTree t;
  Host h = linux_host();
  const std::string store = t.path("store");
  std::string japanese;                                            // 78 characters of 3 bytes each
  const char* words[] = {"\xe5\xa0\xb1\xe5\x91\x8a\xe6\x9b\xb8",   // 報告書
                         "\xe3\x81\xae",                           // の
                         "\xe6\x9c\x80\xe7\xb5\x82\xe7\x89\x88"};  // 最終版
  for (int i = 0; japanese.size() < 78 * 3; ++i) japanese += words[i % 3];
  // Each round of the three words adds 21 bytes, so the loop stops at 240. Every character has 3
  // bytes, so cutting to 234 falls between two of them.
  japanese.resize(78 * 3);
  const std::string names[] = {
      japanese + ".pdf",                // 238 bytes
      std::string(251, 'a') + ".pdf",   // 255 bytes
      std::string(250, 'a') + "b.pdf",  // the same once shortened, in the same second
  };
  ASSERT_EQ(names[0].size(), 238u);
  ASSERT_TRUE(valid_utf8(names[0]));
  std::vector<std::string> qpaths;
  for (const std::string& name : names) {
    // The last 8 bytes keep the contents apart: "aaaa.pdf" and "aaab.pdf" for the two names that
    // become equal once shortened.
    const std::string content = "content of " + name.substr(name.size() - 8);
    const std::string src = t.file("in/" + name, content);
    const json r = quarantine(h, src, store);
    if (r["quarantined"] != true) {
      ADD_FAILURE() << name.size() << " bytes: " << r.dump();
      continue;
    }
    const std::string q = r["quarantine_path"];
    const std::string base = fs::path(q).filename();
    // The side file's name must fit as well. Stamp and underscore take 16 bytes, ".quarantined" 12
    // and ".meta" 5, which leaves 222 of 255 for the original name. With ".pdf" kept, 218 remain
    // for the rest, and a cut there would split a 3-byte character.
    EXPECT_LE(base.size() + std::strlen(".meta"), 255u) << base;
    EXPECT_TRUE(ends_with(base, ".pdf.quarantined")) << base;
    EXPECT_TRUE(valid_utf8(base)) << base;
    EXPECT_EQ(vx_test::read_text(q), content);
    EXPECT_EQ(first_line(vx_test::read_text(q + ".meta")), "original_path=" + src);
    EXPECT_FALSE(fs::exists(src));
    // The clock stands still in this loop, so the stamp cannot tell the second and third names
    // apart.
    EXPECT_EQ(std::count(qpaths.begin(), qpaths.end(), q), 0) << "name taken twice: " << q;
    qpaths.push_back(q);
  }
}

TEST(QuarantineNames, NamesThatAreNotUtf8TravelAsLoneSurrogatesBothWays) {
  vx_test::TempTree t;
  const std::string root = t.root().string();
  t.file("bad\xff.bin", "payload");
  t.file("sub\xfe/inner", "x");
  t.file("fine.txt", "y");
  Host h = linux_host();

  const std::string listing =
      json_text(CheckDiskTool::_collect_disk_info(h, json{{"scan_path", root}}));
  EXPECT_NE(listing.find("{\"path\": \"" + root + "/bad\\udcff.bin\", \"type\": \"file\""),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("{\"path\": \"" + root + "/sub\\udcfe\", \"type\": \"directory\""),
            std::string::npos)
      << listing;
  // U+FFFD would stand for any bad byte alike, and the file could not be found again from the
  // listing.
  EXPECT_EQ(listing.find("\\ufffd"), std::string::npos) << listing;

  // The server sends back the name it was shown.
  json params;
  ASSERT_NO_THROW(params = parse_json_message("{\"file_path\": \"" + root + "/bad\\udcff.bin\"}"));
  const std::string store = t.path("store");
  const json r = QuarantineFileTool::_quarantine(h, params, store);
  EXPECT_EQ(json_text(r), "{\"quarantined\": true, \"original_path\": \"" + root +
                              "/bad\\udcff.bin\", \"quarantine_path\": \"" + store +
                              "/20250131_140322_bad_.bin.quarantined\", \"file_size_kb\": 0.01}");
  EXPECT_FALSE(fs::exists(root + "/bad\xff.bin"));
  EXPECT_EQ(vx_test::read_text(store + "/20250131_140322_bad_.bin.quarantined"), "payload");
  EXPECT_TRUE(fs::exists(root + "/fine.txt"));
}

TEST(QuarantineNames, ReaderTakesOnlyTheSurrogatesThatStandForBytes) {
  // Round trips: what the reader takes, the writer gives back unchanged.
  const char* kept[] = {
      R"({"p": "a\udc80b\udcffc"})",
      R"({"p": "\udced\udcb3\udcbf"})",  // the bytes of U+DCFF's UTF-8 form, not U+DCFF
      R"({"p": "\ud83d\ude00 \u00e9"})",
  };
  for (const char* text : kept) {
    json v;
    try {
      v = parse_json_message(text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << text << ": " << e.what();
      continue;
    }
    EXPECT_EQ(json_text(v), text);
  }
  const char* refused[] = {
      R"({"p": "\udc7f"})",   R"({"p": "\udc00"})", R"({"p": "\ud800"})",
      R"({"p": "\udbff x"})", R"({"p": "\ude00"})", R"({"p": "\udfff"})",
  };
  for (const char* text : refused) EXPECT_THROW(parse_json_message(text), JsonSyntaxError) << text;
}

}  // namespace vx_unit_quarantine_file_hostile
