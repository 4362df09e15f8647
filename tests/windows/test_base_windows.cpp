// The Windows platform base against what each test arranges itself: a registry key under
// HKCU, files and folders in a temporary folder, the token and the Service Control Manager,
// the ANSI decoding, the ROOT store and the TLS context built on it.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sddl.h>
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "velarix_agent/errors.hpp"
#include "velarix_agent/net/tls_impl.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/host_system.hpp"
#include "velarix_agent/platform/memory.hpp"
#include "velarix_agent/platform/native.hpp"
#include "velarix_agent/platform/registry.hpp"
#include "velarix_agent/platform/system_lookups.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix {
namespace {

namespace fs = std::filesystem;

// Arranges registry keys, files, services and environment variables with raw Win32 calls and reads
// them back through the agent's platform layer, or writes through that layer and inspects the
// result with Win32. Win32 is given UTF-16 and the agent's functions UTF-8, so the fixtures offer
// both spellings of a path. Two fixtures own the state: one a key under HKCU, the other a
// temporary folder, each created in SetUp and deleted in TearDown. Both names end in the process
// id and tick count, which keeps test processes running side by side apart. The token, host, text
// and trust tests need no fixture and check against what the system itself reports.
std::string unique_suffix() {
  return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
}

// ---- registry ----

class BaseWindowsRegistry : public ::testing::Test {
 protected:
  // RegCreateKeyExW also creates missing parent keys, so nothing has to exist beforehand. A failed
  // assertion here keeps the test body from running, so tests may use key_ without checking it.
  void SetUp() override {
    path_ = L"Software\\VelarixTest\\base-" + wide::to_utf16(unique_suffix());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  // Runs even when SetUp failed, hence the null check. The handle is closed before the key is
  // deleted, and the results of the deletions are ignored, so a key that is already gone fails
  // nothing.
  void TearDown() override {
    if (key_) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
  }
  // The size is in bytes, not characters. A failed assertion leaves only this helper; the calling
  // test is marked failed but goes on.
  void set(const std::wstring& name, DWORD type, const void* data, std::size_t size) {
    ASSERT_EQ(RegSetValueExW(key_, name.c_str(), 0, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }
  // Stores the terminating null with the text, as registry strings expect: "default" has 7
  // characters and is written as 8 * 2 = 16 bytes.
  void set_text(const std::wstring& name, DWORD type, const std::wstring& text) {
    set(name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }
  std::string path_utf8() const { return wide::to_utf8(path_); }

  std::wstring path_;
  HKEY key_ = nullptr;
};

TEST_F(BaseWindowsRegistry, ValuesOfEachTypeAndSubkeysReadThroughTheInterface) {
  // The empty name addresses the key's default value, which is counted and enumerated like the
  // named ones.
  set_text(L"", REG_SZ, L"default");
  set_text(L"text", REG_SZ, L"h\u00e9llo \u043c\u0438\u0440");
  // Must come back with %SystemRoot% still in it: the reader reports the stored text and does not
  // expand variables.
  set_text(L"expand", REG_EXPAND_SZ, L"%SystemRoot%\\x");
  // The literal adds its own null after the written one, giving the two nulls that end a
  // multi-string: 9 characters, 18 bytes.
  const wchar_t multi[] = L"one\0two\0";
  set(L"multi", REG_MULTI_SZ, multi, sizeof multi);
  const DWORD dword = 0x12345678;
  set(L"dword", REG_DWORD, &dword, sizeof dword);
  const ULONGLONG qword = 0x1122334455667788ULL;
  set(L"qword", REG_QWORD, &qword, sizeof qword);
  // Starts with a zero byte, so a reader that treated the data as a C string would lose all of it.
  const unsigned char bin[] = {0x00, 0xff, 0x10};
  set(L"bin", REG_BINARY, bin, sizeof bin);
  set(L"\u00fcber", REG_SZ, L"", 0);
  // One plain name and one outside ASCII, to check that subkey names are converted as well as
  // value names. The handles are closed at once because only the keys' existence matters.
  for (const wchar_t* sub : {L"child-a", L"child-\u00df"}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key_, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  auto registry = make_system_registry();
  auto key = open_registry_key(*registry, RegistryHive::current_user, path_utf8());
  // The counts come from the key itself and do not depend on the enumeration below: eight values,
  // the default one included, and two subkeys.
  const RegistryKeyInfo info = registry_key_info(*key);
  EXPECT_EQ(info.value_count, 8u);
  EXPECT_EQ(info.subkey_count, 2u);

  // Keyed by name, because the order in which the registry enumerates values is not something to
  // rely on.
  std::map<std::string, std::pair<std::uint32_t, std::string>> seen;
  // Indexes run from 0 until the call returns nothing, which marks the end of the values.
  for (std::uint32_t i = 0;; ++i) {
    auto v = registry_value_at(*key, i);
    if (!v) break;
    // Stops the test if the enumeration never reports its end.
    ASSERT_LT(i, 100u);
    seen[v->name] = {v->type, registry_value_text(*v)};
  }
  // Numbers are rendered in decimal (0x12345678 is 305419896), binary data as lower-case hex, and
  // the parts of a multi-string joined by line feeds without a trailing one. A value with no data
  // at all gives empty text.
  const std::map<std::string, std::pair<std::uint32_t, std::string>> expected = {
      {"", {registry_type::SZ, "default"}},
      {"text", {registry_type::SZ, "h\u00e9llo \u043c\u0438\u0440"}},
      {"expand", {registry_type::EXPAND_SZ, "%SystemRoot%\\x"}},
      {"multi", {registry_type::MULTI_SZ, "one\ntwo"}},
      {"dword", {registry_type::DWORD, "305419896"}},
      {"qword", {registry_type::QWORD, "1234605616436508552"}},
      {"bin", {registry_type::BINARY, "00ff10"}},
      {"\u00fcber", {registry_type::SZ, ""}},
  };
  EXPECT_EQ(seen, expected);

  std::set<std::string> subkeys;
  // The loop ends when the optional comes back empty, so no count is needed.
  for (std::uint32_t i = 0; auto s = registry_subkey_at(*key, i); ++i) subkeys.insert(*s);
  EXPECT_EQ(subkeys, (std::set<std::string>{"child-a", "child-\u00df"}));

  auto by_name = registry_value(*key, "TEXT");  // names are not case-sensitive
  ASSERT_TRUE(by_name);
  EXPECT_EQ(registry_value_text(*by_name), "h\u00e9llo \u043c\u0438\u0440");
  EXPECT_FALSE(registry_value(*key, "absent"));
  key->close();
  key->close();  // twice is harmless
}

TEST_F(BaseWindowsRegistry, ShortBuffersAnswerMoreDataWithTheSizeNeeded) {
  // Far larger than the buffers offered below. The repeating alphabet makes a truncated or shifted
  // copy differ from the original, which a run of equal bytes would not.
  std::string big(70000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  set(L"big", REG_BINARY, big.data(), big.size());
  auto registry = make_system_registry();
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(registry->open_key(RegistryHive::current_user, registry_utf16(path_utf8()), key),
            registry_error::SUCCESS);
  unsigned char small[16];
  // The byte count goes in as the buffer's capacity and comes out as the size of the data: 16 in,
  // 70000 out.
  std::uint32_t type = 0, bytes = sizeof small;
  EXPECT_EQ(key->query_value(u"big", type, small, bytes), registry_error::MORE_DATA);
  EXPECT_EQ(bytes, big.size());
  char16_t name[2];
  // Room for one character, while the name "big" needs three, so both the name and the data are
  // too large for this call.
  std::uint32_t name_chars = 1;
  // The previous call replaced the capacity with the size needed; without this reset the next call
  // would claim 70000 bytes of room in a 16-byte buffer.
  bytes = sizeof small;
  EXPECT_EQ(key->enum_value(0, name, name_chars, type, small, bytes), registry_error::MORE_DATA);
  // The key holds one value, so index 5 lies past the end. That answer must win over the short
  // buffers, or an enumeration would never finish.
  EXPECT_EQ(key->enum_value(5, name, name_chars, type, small, bytes),
            registry_error::NO_MORE_ITEMS);
  // The free functions size their buffers and retry: the whole value arrives.
  auto whole = registry_value(*key, "big");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, big);
  auto first = registry_value_at(*key, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, big);
}

TEST_F(BaseWindowsRegistry, MissingKeysAndErrorTexts) {
  auto registry = make_system_registry();
  try {
    // The parent key exists from SetUp, so only the last part of the path is missing.
    open_registry_key(*registry, RegistryHive::current_user, path_utf8() + "\\absent");
    FAIL() << "a missing key opened";
  } catch (const RegistryError& e) {
    EXPECT_TRUE(e.not_found()) << e.code();
    // rfind with position 0 tests for a prefix. Error 2 is the system's "file not found", which
    // the registry also uses for a missing key.
    EXPECT_EQ(std::string(e.what()).rfind("[WinError 2] ", 0), 0u) << e.what();
  }
  // The system's words, without the final period or line end.
  const std::string denied = registry_error_text(registry_error::ACCESS_DENIED);
  EXPECT_EQ(denied.rfind("[WinError 5] ", 0), 0u) << denied;
  // The prefix "[WinError 5] " takes 13 characters, so a longer text proves that the system's
  // message follows it.
  EXPECT_GT(denied.size(), 14u);
  EXPECT_NE(denied.back(), '.');
  EXPECT_NE(denied.back(), '\n');
}

// ---- files ----

class BaseWindowsFiles : public ::testing::Test {
 protected:
  // CreateDirectoryW fails if the folder already exists, so a test that starts is sure of an empty
  // one.
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
    root_ = fs::path(tmp) / wide::to_utf16("vx-base-" + unique_suffix());
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
  }
  // The overload with an error code does not throw for a file that cannot be deleted, so cleaning
  // up never hides the test's own result.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The agent's paths are UTF-8 text.
  std::string at(const std::string& name) const {
    return wide::to_utf8(root_.native()) + "\\" + name;
  }
  // The same path as at(), in UTF-16 for direct Win32 calls. Names may contain backslashes to
  // reach into subfolders.
  std::wstring wat(const std::string& name) const {
    return root_.native() + L"\\" + wide::to_utf16(name);
  }
  // Returned error codes are false on success, so ASSERT_FALSE means "no error" throughout these
  // tests. Parent folders must exist already.
  void write(const std::string& name, const std::string& data) {
    ASSERT_FALSE(file::write_file_atomic(at(name), data));
  }
  std::string read(const std::string& name) {
    // Reads at most 1 MiB (1 << 20 bytes). The check below is an EXPECT because ASSERT macros
    // cannot be used in a function that returns a value.
    auto r = file::read_capped(at(name), 1 << 20);
    EXPECT_TRUE(r.ok()) << name;
    return r.data;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_))
      out.push_back(wide::to_utf8(e.path().filename().native()));
    // Directory iteration has no fixed order, so the names are sorted before tests compare them.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A symbolic link, when this system lets the test make one. Wine 8 makes none: the call
  // reports success and leaves nothing (and FSCTL_SET_REPARSE_POINT is not supported).
  bool make_link(const std::string& name, const std::wstring& target, bool folder) {
    // Lets an account without the symbolic link privilege create links when Windows is in
    // developer mode. A link to a folder needs its own flag, since Windows records the kind when
    // the link is made.
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!CreateSymbolicLinkW(wat(name).c_str(), target.c_str(), flags)) return false;
    // The attributes are those of the link itself, not of its target, so the reparse bit shows
    // that a link really exists.
    const DWORD attrs = GetFileAttributesW(wat(name).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  }

  fs::path root_;
};

TEST_F(BaseWindowsFiles, ReadCappedOutcomes) {
  write("five.txt", "12345");
  // The limit is inclusive: five bytes fit a cap of 5, and a cap of 4 reports too_large instead of
  // returning a shortened text.
  auto ok = file::read_capped(at("five.txt"), 5);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.data, "12345");
  EXPECT_EQ(file::read_capped(at("five.txt"), 4).status, file::ReadResult::Status::too_large);
  EXPECT_EQ(file::read_capped(wide::to_utf8(root_.native()), 100).status,
            file::ReadResult::Status::not_regular);
  auto missing = file::read_capped(at("absent.txt"), 100);
  EXPECT_EQ(missing.status, file::ReadResult::Status::failed);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
  // Windows has separate error numbers for a missing file and a missing folder on the way to it;
  // callers must see the same condition for both.
  EXPECT_EQ(file::read_capped(at("no-folder\\x.txt"), 100).error,
            std::errc::no_such_file_or_directory);
  // NUL can be opened like a file but is a device, so it is refused by its type rather than read
  // as empty.
  EXPECT_EQ(file::read_capped("NUL", 100).status, file::ReadResult::Status::not_regular);
}

TEST_F(BaseWindowsFiles, UtfEightPathsNameTheWideFiles) {
  // A name outside Latin-1 and one inside it, given as UTF-8 text.
  const std::string name = "\u00e9t\u00e9-\u043f\u0440\u0438\u0432\u0435\u0442.txt";
  write(name, "data");
  // Checks the name on disk with a wide call. Writing and reading back alone would also succeed if
  // both decoded the name wrongly in the same way.
  EXPECT_NE(GetFileAttributesW(wat(name).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(read(name), "data");
  std::error_code ec;
  auto st = file::status(at(name), false, ec);
  ASSERT_TRUE(st) << ec.message();
  EXPECT_EQ(st->size, 4u);
}

TEST_F(BaseWindowsFiles, WriteFileAtomicReplacesAndLeavesNoTemporaryFile) {
  write("config.json", "old");
  write("config.json", "new content");
  EXPECT_EQ(read("config.json"), "new content");
  // A temporary file left by either write would show up in this listing.
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  // Here the returned error code must be set: the folder is missing and is not created on the way.
  EXPECT_TRUE(file::write_file_atomic(at("no-folder\\config.json"), "x"));
}

TEST_F(BaseWindowsFiles, WriteFileAtomicGivesAccessToTheOwnerSystemAndAdministratorsOnly) {
  // A plain file here would let every account read it (the folder's inherited access).
  write("config.json", "{\"agent_token\": \"t\"}");
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  // dacl points into the block returned through sd, so only sd is freed, and only after the loop
  // has read the entries.
  ASSERT_EQ(GetNamedSecurityInfoW(wat("config.json").c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  std::set<std::string> granted;
  // A file with a null access list grants everyone full access, so its absence has to fail here.
  ASSERT_TRUE(dacl);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID sits at SidStart only in this kind of entry, so the type is checked before it is
    // read.
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &text));
    granted.insert(wide::to_utf8(text));
    LocalFree(text);
  }
  LocalFree(sd);
  // The account itself, and no one but LocalSystem and the Administrators besides (Wine
  // keeps a file's access as its host's permission bits: the account and LocalSystem).
  EXPECT_TRUE(granted.count(native::process_user_sid()));
  const std::set<std::string> allowed_sids = {native::process_user_sid(), "S-1-5-18",
                                              "S-1-5-32-544"};
  // Tests for a subset: LocalSystem and the Administrators may be missing from the list, but an
  // inherited entry for some other group fails.
  for (const std::string& sid : granted) EXPECT_TRUE(allowed_sids.count(sid)) << sid;
}

TEST_F(BaseWindowsFiles, AppendGoesToTheEndAndTheOpenLogCanBeRenamed) {
  std::error_code ec;
  file::Descriptor first = file::open_append(at("agent.log"), ec);
  ASSERT_TRUE(first.valid()) << ec.message();
  // A second, independent handle on the same file stands in for another process writing the log.
  file::Descriptor second = file::open_append(at("agent.log"), ec);
  ASSERT_TRUE(second.valid()) << ec.message();
  EXPECT_FALSE(file::write_all(first.get(), "one\n"));
  EXPECT_FALSE(file::write_all(second.get(), "two\n"));
  // The first handle last wrote at offset 4. Only a true append puts this line after "two" instead
  // of over it, giving 4 + 4 + 6 = 14 bytes.
  EXPECT_FALSE(file::write_all(first.get(), "three\n"));
  EXPECT_EQ(file::size_of(first), 14u);
  EXPECT_EQ(read("agent.log"), "one\ntwo\nthree\n");
  // The rotation renames the file while another writer still has it open.
  second.reset();
  // Works only if the descriptor still open was opened with sharing for deletion, which Windows
  // requires before it renames an open file.
  ASSERT_TRUE(MoveFileExW(wat("agent.log").c_str(), wat("agent.log.1").c_str(), 0))
      << GetLastError();
  // The handle belongs to the file, not to its name, so this line lands in the renamed log.
  EXPECT_FALSE(file::write_all(first.get(), "four\n"));
  first.reset();
  EXPECT_EQ(read("agent.log.1"), "one\ntwo\nthree\nfour\n");
  // The old name is free again, so opening it starts a new, empty log.
  file::Descriptor again = file::open_append(at("agent.log"), ec);
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(file::size_of(again), 0u);
  EXPECT_FALSE(again.close());
  EXPECT_FALSE(again.valid());
}

TEST_F(BaseWindowsFiles, ExclusiveCreationRenamesAndCopies) {
  std::error_code ec;
  file::Descriptor meta = file::create_exclusive(at("a.meta"), 0666, ec);
  ASSERT_TRUE(meta.valid()) << ec.message();
  EXPECT_FALSE(file::write_all(meta.get(), "meta"));
  EXPECT_FALSE(file::sync(meta));
  // A second creation must fail although the first came from the same process; the caller learns
  // from the error that the name is taken.
  EXPECT_FALSE(file::create_exclusive(at("a.meta"), 0666, ec).valid());
  EXPECT_EQ(ec, std::errc::file_exists);
  meta.reset();

  write("source.bin", "source");
  write("taken.bin", "taken");
  // Neither file may change: the target keeps its content, and the source is still there to be
  // opened below.
  EXPECT_EQ(file::rename_no_replace(at("source.bin"), at("taken.bin")), std::errc::file_exists);
  EXPECT_EQ(read("taken.bin"), "taken");

  // Moved while the agent holds it open, as the quarantine does.
  file::Descriptor source = file::open_read(at("source.bin"), false, ec);
  ASSERT_TRUE(source.valid()) << ec.message();
  auto before = file::status(source, ec);
  ASSERT_TRUE(before);
  EXPECT_FALSE(file::rename_no_replace(at("source.bin"), at("moved.bin")));
  auto after = file::status(at("moved.bin"), false, ec);
  ASSERT_TRUE(after);
  // The same device and file number before and after show a real rename, not a copy followed by a
  // delete. The check for a nonzero number keeps two unfilled fields from passing as equal.
  EXPECT_EQ(after->dev, before->dev);
  EXPECT_EQ(after->ino, before->ino);
  EXPECT_NE(after->ino, 0u);
  EXPECT_EQ(file::rename_no_replace(at("absent"), at("x")), std::errc::no_such_file_or_directory);

  // The copy into a folder reads from the start whatever the handle's position.
  char c[2];
  // Moves the handle's position to 2. A copy that started there would contain "urce" instead of
  // "source".
  EXPECT_EQ(file::read_some(source, c, 2, ec), 2u);
  walk::Dir here = walk::Dir::open(root_, true, ec);
  ASSERT_TRUE(here.valid()) << ec.message();
  EXPECT_FALSE(here.copy_in(source, "copy.bin"));
  EXPECT_EQ(read("copy.bin"), "source");
  auto copied = file::status(at("copy.bin"), false, ec);
  ASSERT_TRUE(copied);
  EXPECT_NEAR(copied->mtime, before->mtime, 1.0);
  // A different file number shows that the copy is a file of its own and not a hard link to the
  // source.
  EXPECT_NE(copied->ino, before->ino);
  EXPECT_EQ(here.copy_in(source, "taken.bin"), std::errc::file_exists);
  EXPECT_EQ(read("taken.bin"), "taken");

  EXPECT_FALSE(file::remove_file(at("copy.bin")));
  EXPECT_EQ(file::remove_file(at("copy.bin")), std::errc::no_such_file_or_directory);
}

TEST_F(BaseWindowsFiles, StatusOfFilesFoldersAndLinks) {
  write("f.txt", "123");
  ASSERT_FALSE(file::create_directories(at("d\\e\\f")));
  EXPECT_FALSE(file::create_directories(at("d\\e\\f")));  // already there
  // A file stands where a folder is needed, which must be told apart from a folder that already
  // exists.
  EXPECT_EQ(file::create_directories(at("f.txt\\x")), std::errc::not_a_directory);
  std::error_code ec;
  auto f = file::status(at("f.txt"), false, ec);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, file::FileStatus::Type::regular);
  EXPECT_EQ(f->size, 3u);
  // Compares with the current time in seconds since 1970. The wide margin allows for a slow run,
  // yet a time in another unit or counted from another epoch would miss it.
  EXPECT_NEAR(f->mtime, static_cast<double>(std::time(nullptr)), 120.0);
  auto d = file::status(at("d\\e"), true, ec);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, file::FileStatus::Type::directory);
  EXPECT_FALSE(file::status(at("absent"), true, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  // Skips only now, so the checks that need no link have run on every system.
  if (!make_link("link.txt", wat("f.txt"), false))
    GTEST_SKIP() << "this system makes no symbolic links";
  // The flag chooses between the link itself (false) and what it points to (true); the file number
  // below confirms that the target is f.txt.
  auto own = file::status(at("link.txt"), false, ec);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->type, file::FileStatus::Type::symlink);
  auto target = file::status(at("link.txt"), true, ec);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->type, file::FileStatus::Type::regular);
  EXPECT_EQ(target->ino, f->ino);
  // Without following, opening a link fails with the condition POSIX uses for this case, so
  // callers can tell it from a missing file.
  EXPECT_FALSE(file::open_read(at("link.txt"), false, ec).valid());
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(file::open_read(at("link.txt"), true, ec).valid());
  EXPECT_FALSE(file::remove_file(at("link.txt")));
  EXPECT_EQ(read("f.txt"), "123");  // the link went, never its target
}

TEST_F(BaseWindowsFiles, ErrorsTheCallersTellApart) {
  EXPECT_TRUE(file::is_permission_error(std::make_error_code(std::errc::permission_denied)));
  // std::filesystem reports Win32 numbers in the system category.
  EXPECT_TRUE(file::is_permission_error({ERROR_ACCESS_DENIED, std::system_category()}));
  // A sharing violation counts as a permission error too, although Windows gives it a number of
  // its own.
  EXPECT_TRUE(file::is_permission_error({ERROR_SHARING_VIOLATION, std::system_category()}));
  EXPECT_FALSE(file::is_permission_error({ERROR_FILE_NOT_FOUND, std::system_category()}));
  const std::string text = file::error_text({ERROR_FILE_CORRUPT, std::system_category()});
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // A file another program holds without sharing is "not allowed".
  write("held.txt", "x");
  // Share mode 0 makes other attempts to open the file fail until this handle is closed. It is
  // closed at the end so that TearDown can delete the file.
  HANDLE held =
      CreateFileW(wat("held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::error_code ec;
  EXPECT_FALSE(file::open_read(at("held.txt"), false, ec).valid());
  EXPECT_TRUE(file::is_permission_error(ec)) << ec.message();
  CloseHandle(held);
}

// ---- folders ----

TEST_F(BaseWindowsFiles, WalkListsTheTreeAndNeverEntersALinkBelowTheStart) {
  ASSERT_FALSE(file::create_directories(at("tree\\sub\\deeper")));
  ASSERT_FALSE(file::create_directories(at("outside")));
  write("tree\\a.txt", "a");
  write("tree\\sub\\b.txt", "bb");
  write("tree\\sub\\deeper\\c.txt", "ccc");
  write("outside\\secret.txt", "secret");
  // The link leads out of the tree to a folder with a file in it, so a walk that entered it would
  // report secret.txt. The result is kept because the expected counts depend on it.
  const bool linked = make_link("tree\\sub\\escape", wat("outside"), true);

  std::vector<std::string> visited;
  std::set<std::string> files, links;
  const std::string start = at("tree");
  // The callback receives each visited folder once, with its path, an open Dir and its entries;
  // names are then looked up through that Dir.
  EXPECT_FALSE(walk::walk_tree(
      start, {},
      [&](const std::string& path, const walk::Dir& dir, std::vector<walk::Entry>& entries) {
        visited.push_back(path);
        for (const auto& e : entries) {
          if (e.kind == walk::Kind::file) {
            std::error_code ec;
            auto st = dir.stat(e.name, false, ec);
            EXPECT_TRUE(st && st->kind == walk::Kind::file) << e.name;
            files.insert(walk::join(path, e.name));
          }
          if (e.kind == walk::Kind::symlink) links.insert(e.name);
        }
        // Asks to descend everywhere, so it is the walk itself, not the callback, that keeps out
        // of the link.
        return walk::Next::descend;
      }));
  std::sort(visited.begin(), visited.end());
  EXPECT_EQ(visited, (std::vector<std::string>{start, start + "\\sub", start + "\\sub\\deeper"}));
  EXPECT_EQ(files, (std::set<std::string>{start + "\\a.txt", start + "\\sub\\b.txt",
                                          start + "\\sub\\deeper\\c.txt"}));
  std::error_code ec;
  walk::Dir sub = walk::Dir::open(at("tree\\sub"), false, ec);
  ASSERT_TRUE(sub.valid()) << ec.message();
  EXPECT_FALSE(sub.open_child("b.txt", ec).valid());
  EXPECT_EQ(ec, std::errc::not_a_directory);
  // A child must lie within the folder; ".." would lead above it.
  EXPECT_FALSE(sub.open_child("..", ec).valid());
  auto b = sub.stat("b.txt", true, ec);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 2u);
  // b.txt and deeper make two entries, the link a third. The second call must start again from the
  // beginning instead of continuing at the end.
  EXPECT_EQ(sub.list(ec).size(), linked ? 3u : 2u);  // listings repeat
  EXPECT_EQ(sub.list(ec).size(), linked ? 3u : 2u);

  if (!linked) GTEST_SKIP() << "this system makes no folder links";
  EXPECT_EQ(links, std::set<std::string>{"escape"});
  EXPECT_FALSE(sub.open_child("escape", ec).valid());
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  auto own = sub.stat("escape", false, ec);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, walk::Kind::symlink);
  auto target = sub.stat("escape", true, ec);
  ASSERT_TRUE(target) << ec.message();
  EXPECT_EQ(target->kind, walk::Kind::directory);

  // Removing the tree removes the link as a link: what it points to stays.
  walk::Dir root = walk::Dir::open(root_, true, ec);
  auto st = root.status(ec);
  ASSERT_TRUE(st);
  // Closes the handle on tree\sub before the tree is removed, so the test itself does not hold a
  // folder that is to be deleted.
  sub = walk::Dir();
  root.remove_tree("tree", st->dev);
  EXPECT_EQ(GetFileAttributesW(wat("tree").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(read("outside\\secret.txt"), "secret");
}

TEST_F(BaseWindowsFiles, UnlinkAndRemoveTreeWithinAFolder) {
  ASSERT_FALSE(file::create_directories(at("t\\x\\y")));
  write("t\\x\\y\\z.txt", "z");
  write("t\\one.txt", "1");
  std::error_code ec;
  walk::Dir t = walk::Dir::open(at("t"), false, ec);
  ASSERT_TRUE(t.valid());
  EXPECT_FALSE(t.unlink("one.txt"));
  EXPECT_EQ(t.unlink("one.txt"), std::errc::no_such_file_or_directory);
  // unlink takes files only. Folders go through remove_tree, which is given the device number of
  // the folder it starts from.
  EXPECT_EQ(t.unlink("x"), std::errc::is_a_directory);
  auto st = t.status(ec);
  ASSERT_TRUE(st);
  t.remove_tree("x", st->dev, 1);  // one level only: x keeps what lies deeper
  EXPECT_NE(GetFileAttributesW(wat("t\\x\\y\\z.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  t.remove_tree("x", st->dev);
  EXPECT_EQ(GetFileAttributesW(wat("t\\x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(t.list(ec).empty());
  // A trailing separator is not doubled. In the next case a backslash is added even though the
  // path uses forward slashes.
  EXPECT_EQ(walk::join("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(walk::join("C:/a", "b"), "C:/a\\b");
}

// ---- host, token, services ----

TEST(BaseWindowsNative, TokenAndServiceControlManager) {
  const std::string sid = native::process_user_sid();
  EXPECT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
  EXPECT_TRUE(native::scm_reachable());
  EXPECT_FALSE(native::service_is_running("VxNoSuchService"));
  EXPECT_FALSE(native::service_is_running(""));
  // Some service of this system is running: the check agrees with the SCM's own list.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_TRUE(scm);
  // 256 KiB is the largest buffer EnumServicesStatusExW accepts, so one call is made and a list
  // that does not fit fails the assertion.
  std::vector<unsigned char> buf(256 * 1024);
  DWORD needed = 0, count = 0, resume = 0;
  ASSERT_TRUE(EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                    buf.data(), static_cast<DWORD>(buf.size()), &needed, &count,
                                    &resume, nullptr));
  CloseServiceHandle(scm);
  // The records start at the front of the buffer and their name pointers lead into the same
  // buffer, so it must outlive the loop.
  const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
  std::string running;
  // Active services include paused and starting ones, so the state is compared as well. The loop
  // stops at the first running service.
  for (DWORD i = 0; i < count && running.empty(); ++i)
    if (services[i].ServiceStatusProcess.dwCurrentState == SERVICE_RUNNING)
      running = wide::to_utf8(services[i].lpServiceName);
  ASSERT_FALSE(running.empty()) << "no running service to check against";
  EXPECT_TRUE(native::service_is_running(running)) << running;
}

TEST(BaseWindowsHost, ExecutableFolderEnvironmentAndProfileFolders) {
  wchar_t module[MAX_PATH * 2];
  ASSERT_GT(GetModuleFileNameW(nullptr, module, MAX_PATH * 2), 0u);
  EXPECT_EQ(executable_dir(), fs::path(module).parent_path());
  EXPECT_EQ(real_os_name(), "Windows");

  // The wide environment, read as UTF-8 (the ANSI copy has no Cyrillic on a Western system).
  ASSERT_TRUE(SetEnvironmentVariableW(L"VX_BASE_WIDE", L"\u043f\u0440\u0438\u0432\u0435\u0442"));
  EXPECT_EQ(host_system::env_var("VX_BASE_WIDE"), "\u043f\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(make_real_host().env("VX_BASE_WIDE"), "\u043f\u0440\u0438\u0432\u0435\u0442");
  // A variable set to nothing and one that does not exist must stay distinct: an empty string
  // here, no value after the removal below.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VX_BASE_WIDE", L""));
  EXPECT_EQ(host_system::env_var("VX_BASE_WIDE"), "");
  ASSERT_TRUE(SetEnvironmentVariableW(L"VX_BASE_WIDE", nullptr));
  EXPECT_EQ(host_system::env_var("VX_BASE_WIDE"), std::nullopt);

  auto roaming = host_system::roaming_app_data_dir();
  ASSERT_TRUE(roaming);
  EXPECT_TRUE(fs::is_directory(*roaming)) << roaming->string();
  EXPECT_TRUE(fs::is_directory(host_system::home_dir()));
  EXPECT_EQ(file::home_of_user("vx-no-such-account"), std::nullopt);
  // Has no result to compare; the test only requires that the call returns normally.
  release_idle_memory();
}

// ---- text ----

TEST(BaseWindowsText, AnsiCodePagesDecodeStrictly) {
  EXPECT_EQ(text::system_ansi_code_page(), GetACP());
  // An expected value of nullopt means that the bytes must be refused, not decoded with a
  // replacement character.
  struct Case {
    unsigned cp;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // The cases cover single-byte, double-byte and UTF-8 pages. In UTF-8, c3 a9 gives U+00E9, while
  // c3 alone is cut short and refused. Empty input decodes to empty text, not to a failure.
  const Case cases[] = {
      {1251, "\xcf\xf0\xe8\xe2\xe5\xf2", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {1253, "\xe1\xe2\xe3", "\u03b1\u03b2\u03b3"},
      {932, "\x82\xa0", "\u3042"},
      {932, "\x82", std::nullopt},  // a lead byte without its trail
      {936, "\xc4\xe3\xba\xc3", "\u4f60\u597d"},
      {65001, "\xc3\xa9", "\u00e9"},
      {65001, "\xc3", std::nullopt},
      {1251, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text::decode_code_page(c.bytes, c.cp), c.expected) << c.cp << " " << c.bytes;
  // The output of a program in this system's code page: 1252 keeps the exact table.
  if (GetACP() == 1252) {
    // In code page 1252 the byte 0x80 is the euro sign and 0x81 is unassigned, so the first
    // decodes and the second throws.
    EXPECT_EQ(text::decode_default_strict("\x80 caf\xe9", "Windows"), "\u20ac caf\u00e9");
    EXPECT_THROW(text::decode_default_strict("\x81", "Windows"), ValueError);
  }
}

// ---- trust ----

TEST(BaseWindowsTrust, RootStoreCertificatesReachTheTlsContext) {
  const std::vector<std::string> roots = system_root_certificates();
  ASSERT_FALSE(roots.empty()) << "the ROOT store is empty";
  std::size_t parsed = 0;
  for (const std::string& der : roots) {
    // d2i_X509 moves the pointer it is given, so it works on a local copy.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // Returns null for data OpenSSL cannot parse. Such entries are passed over, as long as at
    // least one certificate parses.
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      ++parsed;
      X509_free(cert);
    }
  }
  EXPECT_GT(parsed, 0u);
  auto context = net::make_client_tls_context(std::nullopt);
  // The store stays owned by the context, so it is not freed here and context must outlive its
  // use.
  X509_STORE* store = SSL_CTX_get_cert_store(context->ctx.native_handle());
  ASSERT_TRUE(store);
  // Duplicates in the store are kept once.
  std::set<std::string> distinct(roots.begin(), roots.end());
  // The smaller number is the lower bound: with 50 entries, 48 of them distinct and 49 parsed, at
  // least 48 must be in the store.
  EXPECT_GE(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))),
            std::min(parsed, distinct.size()));
}

}  // namespace
}  // namespace velarix
