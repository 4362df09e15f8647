// The registry interface: value texts by type, enumeration that never loses an entry to a
// short buffer, and the errors callers tell apart.
#include <gtest/gtest.h>

#include "tests/support/fakes.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/registry.hpp"

namespace vx_unit_windows_registry {

using namespace velarix;

namespace {

// Fills a FakeRegistry or builds registry values by hand, then checks what the registry functions
// make of them: text by type, values and subkeys read by index or name, and RegistryError with its
// code. Reading starts with open_registry_key and goes on through the key it returns, where
// nullopt means there is nothing at that index or name and an exception means the read failed. The
// last test asks the system's own registry instead and runs only off Windows.
constexpr const char* RUN = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Takes ints so that values such as 0xff need no cast at the call, and appends one by one so that
// zero bytes stay in the string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace

TEST(RegistryValueText, EachTypeBecomesText) {
  struct Case {
    std::uint32_t type;
    std::string data;
    std::string want;
  };
  // DWORD bytes 01 01 00 00 are read low byte first, 1 + 256 = 257; the big-endian type gets the
  // same number from 00 00 01 01. The QWORD with only its top bit set is 2^63, so numbers must be
  // unsigned. A string stops at its first terminator, which is why "after" is dropped.
  const std::vector<Case> cases = {
      {registry_type::SZ, FakeRegistry::utf16le("C:\\Tools\\agent.exe /tray"), "C:\\Tools\\agent.exe /tray"},
      {registry_type::SZ, FakeRegistry::utf16le("no terminator", false), "no terminator"},
      {registry_type::SZ, FakeRegistry::utf16le("caf\xc3\xa9 \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {registry_type::SZ, FakeRegistry::utf16le("cut") + FakeRegistry::utf16le("after"), "cut"},
      {registry_type::EXPAND_SZ, FakeRegistry::utf16le("%ProgramFiles%\\x.exe"), "%ProgramFiles%\\x.exe"},
      {registry_type::SZ, bytes({0x00, 0xD8, 'a', 0}), "\xef\xbf\xbd" "a"},  // lone surrogate
      {registry_type::SZ, bytes({'a', 0, 'b'}), "a\xef\xbf\xbd"},           // odd last byte
      {registry_type::MULTI_SZ,
       FakeRegistry::utf16le("one", true) + FakeRegistry::utf16le("two", true) + bytes({0, 0}),
       "one\ntwo"},
      {registry_type::MULTI_SZ, bytes({}), ""},
      {registry_type::DWORD, bytes({0x01, 0x01, 0, 0}), "257"},
      {registry_type::DWORD, bytes({0xff, 0xff, 0xff, 0xff}), "4294967295"},
      {registry_type::DWORD_BIG_ENDIAN, bytes({0, 0, 0x01, 0x01}), "257"},
      {registry_type::QWORD, bytes({0, 0, 0, 0, 0, 0, 0, 0x80}), "9223372036854775808"},
      {registry_type::DWORD, bytes({0x01, 0x02}), "0102"},  // not a DWORD's size: the bytes
      {registry_type::BINARY, bytes({0xde, 0xad, 0x00, 0x0f}), "dead000f"},
      {registry_type::NONE, "", ""},
      {42, bytes({0xAB}), "ab"},
  };
  for (const auto& c : cases) {
    RegistryValue v{"x", c.type, c.data};
    EXPECT_EQ(registry_value_text(v), c.want) << "type " << c.type;
  }
}

TEST(RegistryAccess, EnumerationGrowsShortBuffersAndKeepsOrder) {
  FakeRegistry reg;
  const std::string long_name(600, 'N');
  // 3 + 5000 + 4 = 5007 characters, twice that in UTF-16 bytes, so name and data both outgrow a
  // small first buffer.
  const std::string long_data = "C:\\" + std::string(5000, 'd') + ".exe";
  reg.set_string(RegistryHive::current_user, RUN, "Short", "a.exe");
  reg.set_string(RegistryHive::current_user, RUN, long_name, long_data);
  // The empty name is a real entry, a key's default value, and must not be taken for the end of
  // the list.
  reg.set_value(RegistryHive::current_user, RUN, "", registry_type::DWORD, bytes({7, 0, 0, 0}));
  reg.key(RegistryHive::current_user, RUN).understate_sizes = true;
  reg.key(RegistryHive::current_user, RUN).subkeys = {"Sub" + std::string(300, 's'), "B"};

  // The path is spelled in other letter case than RUN, so the open also shows that lookup ignores
  // case.
  auto key = open_registry_key(reg, RegistryHive::current_user, "software\\MICROSOFT\\windows\\currentversion\\run");
  std::vector<RegistryValue> got;
  // The loop has no bound of its own: it ends only when an index past the last value gives
  // nullopt.
  for (std::uint32_t i = 0;; ++i) {
    auto v = registry_value_at(*key, i);
    if (!v) break;
    got.push_back(*v);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "Short");
  EXPECT_EQ(got[1].name, long_name);
  EXPECT_EQ(registry_value_text(got[1]), long_data);
  EXPECT_EQ(got[2].name, "");
  EXPECT_EQ(got[2].type, registry_type::DWORD);
  EXPECT_GT(reg.more_data_answers(), 0);  // the understated sizes were answered with "more data"

  // Subkeys are counted apart from values, so their indexes start at 0 again.
  EXPECT_EQ(registry_subkey_at(*key, 0), "Sub" + std::string(300, 's'));
  EXPECT_EQ(registry_subkey_at(*key, 1), "B");
  EXPECT_EQ(registry_subkey_at(*key, 2), std::nullopt);

  auto named = registry_value(*key, long_name);
  ASSERT_TRUE(named);
  EXPECT_EQ(registry_value_text(*named), long_data);
  EXPECT_EQ(registry_value(*key, "absent"), std::nullopt);
  key->close();
  // The second close checks that closing a closed key does not throw.
  key->close();
  EXPECT_THROW(registry_value_at(*key, 0), RegistryError);  // a closed key answers no more
}

TEST(RegistryAccess, ErrorsCarryTheWindowsCode) {
  FakeRegistry reg;
  reg.deny(RegistryHive::local_machine, RUN);
  reg.set_string(RegistryHive::current_user, RUN, "a", "b");
  // Index 0 is set to fail, so the key opens normally and the error appears only at the first
  // read.
  reg.key(RegistryHive::current_user, RUN).enum_error_at = 0;
  reg.key(RegistryHive::current_user, RUN).enum_error = 1359;  // an internal error

  try {
    open_registry_key(reg, RegistryHive::local_machine, RUN);
    // Without this the test would pass when nothing is thrown, since the checks sit in the catch
    // block.
    FAIL() << "opened a denied key";
  } catch (const RegistryError& e) {
    EXPECT_EQ(e.code(), registry_error::ACCESS_DENIED);
    EXPECT_FALSE(e.not_found());
    EXPECT_EQ(e.what(), registry_error_text(5));
  }
  try {
    open_registry_key(reg, RegistryHive::current_user, "Software\\Nothing");
    FAIL() << "opened a missing key";
  } catch (const RegistryError& e) {
    EXPECT_TRUE(e.not_found());
  }
  auto key = open_registry_key(reg, RegistryHive::current_user, RUN);
  try {
    registry_value_at(*key, 0);
    FAIL() << "the failing index answered";
  } catch (const RegistryError& e) {
    // A failed read must surface as an error; nullopt here would look like an empty key.
    EXPECT_EQ(e.code(), 1359);
    EXPECT_EQ(e.what(), registry_error_text(1359));
  }
  // Off Windows the texts are this table's own; on Windows they are the system's.
  if (real_os_name() != "Windows") {
    EXPECT_EQ(registry_error_text(5), "[WinError 5] Access is denied");
    // 1359 has no wording of its own in the table, so the number is repeated in a general text.
    EXPECT_EQ(registry_error_text(1359), "[WinError 1359] Windows error 1359");
  }
}

TEST(RegistryAccess, ThisSystemHasNoKeys) {
  if (real_os_name() == "Windows") GTEST_SKIP() << "the Windows registry has its own tests";
  auto reg = make_system_registry();
  try {
    open_registry_key(*reg, RegistryHive::local_machine, RUN);
    FAIL() << "a registry key on Linux";
  } catch (const RegistryError& e) {
    // Off Windows each caller sees the key as absent, the same answer as for a missing key on
    // Windows.
    EXPECT_TRUE(e.not_found());
  }
}

}  // namespace vx_unit_windows_registry
