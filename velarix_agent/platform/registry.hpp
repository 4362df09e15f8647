#pragma once
// The Windows registry, read only. Two layers:
//
// - `Registry` / `RegistryKey`: the native calls, one method each, with their Windows
//   semantics and error codes (RegOpenKeyExW with KEY_READ, RegQueryInfoKeyW,
//   RegEnumValueW, RegEnumKeyExW, RegQueryValueExW, RegCloseKey). The Windows
//   implementation is a thin wrapper of those calls; elsewhere a stand-in finds no key;
//   tests use FakeRegistry (tests/support/fakes.hpp), which answers like the real calls,
//   "more data" included.
// - The free functions below: what callers use. They size the buffers from the key's own
//   information and retry a "more data" answer with larger buffers, so an entry is never
//   dropped or cut because it grew, or because the information understated it.
//
// Contract of the native layer:
// - Every method returns a Windows error code: 0 (ERROR_SUCCESS) or another code, never
//   throws for an operating-system failure.
// - Names are UTF-16 code units; lengths are counted in UTF-16 units without the
//   terminating NUL, as RegQueryInfoKeyW reports them. Data are the stored bytes, as
//   RegQueryValueExW returns them (strings as UTF-16LE, usually with their terminating NUL).
// - Enumeration is by index 0, 1, 2, ... in the order the system keeps; an index past the
//   last entry answers ERROR_NO_MORE_ITEMS.
// - A buffer too small for the name or the data answers ERROR_MORE_DATA; `data_bytes` then
//   holds the size the data needs (the name size is not reported, as with RegEnumValueW).
// - A key is closed by close() or when its object goes; close() twice is harmless.
//
// Errors of the free functions: RegistryError, carrying the Windows error code, with the
// system's text of the code.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velarix {

enum class RegistryHive { current_user, local_machine };

// Windows error codes the callers tell apart.
namespace registry_error {
inline constexpr long SUCCESS = 0;
inline constexpr long FILE_NOT_FOUND = 2;
inline constexpr long PATH_NOT_FOUND = 3;
inline constexpr long ACCESS_DENIED = 5;
inline constexpr long INVALID_HANDLE = 6;
inline constexpr long MORE_DATA = 234;
inline constexpr long NO_MORE_ITEMS = 259;
}  // namespace registry_error

// The REG_* value type codes (any other number may appear too and is kept as it is).
namespace registry_type {
inline constexpr std::uint32_t NONE = 0;
inline constexpr std::uint32_t SZ = 1;
inline constexpr std::uint32_t EXPAND_SZ = 2;
inline constexpr std::uint32_t BINARY = 3;
inline constexpr std::uint32_t DWORD = 4;  // little-endian
inline constexpr std::uint32_t DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t LINK = 6;
inline constexpr std::uint32_t MULTI_SZ = 7;
inline constexpr std::uint32_t QWORD = 11;  // little-endian
}  // namespace registry_type

// A failed registry call: the Windows error code and the system's text of it.
class RegistryError : public std::runtime_error {
 public:
  RegistryError(long code, const std::string& what) : std::runtime_error(what), code_(code) {}
  long code() const { return code_; }
  // The key (or path) is not there: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
  bool not_found() const {
    return code_ == registry_error::FILE_NOT_FOUND || code_ == registry_error::PATH_NOT_FOUND;
  }

 private:
  long code_;
};

// RegQueryInfoKeyW's figures; lengths in UTF-16 units without the NUL.
struct RegistryKeyInfo {
  std::uint32_t subkey_count = 0;
  std::uint32_t max_subkey_name_chars = 0;
  std::uint32_t value_count = 0;
  std::uint32_t max_value_name_chars = 0;
  std::uint32_t max_value_data_bytes = 0;
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual long query_info(RegistryKeyInfo& info) = 0;
  // RegEnumValueW. In: `name_chars` the capacity of `name` in units without the NUL,
  // `data_bytes` the capacity of `data`. Out (on success): the name's length, the type,
  // the data's size; on ERROR_MORE_DATA `data_bytes` is the size the data needs.
  virtual long enum_value(std::uint32_t index, char16_t* name, std::uint32_t& name_chars,
                          std::uint32_t& type, unsigned char* data, std::uint32_t& data_bytes) = 0;
  // RegEnumKeyExW, the same way for a sub-key's name.
  virtual long enum_key(std::uint32_t index, char16_t* name, std::uint32_t& name_chars) = 0;
  // RegQueryValueExW of the named value ("" is the default value).
  virtual long query_value(const std::u16string& name, std::uint32_t& type, unsigned char* data,
                           std::uint32_t& data_bytes) = 0;
  virtual void close() = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // RegOpenKeyExW(hive, path, 0, KEY_READ). `path` uses "\" between its parts.
  virtual long open_key(RegistryHive hive, const std::u16string& path,
                        std::unique_ptr<RegistryKey>& key) = 0;
};

// This system's registry: the real one on Windows, one without any key elsewhere.
std::shared_ptr<Registry> make_system_registry();

// The text of a Windows error code, as the system words it ("[WinError 5] Access is denied").
std::string registry_error_text(long code);

// One value: its name (UTF-8; "" for the default value), type code and stored bytes.
struct RegistryValue {
  std::string name;
  std::uint32_t type = registry_type::NONE;
  std::string data;
};

// Opened for reading; RegistryError when it cannot be (not_found() for a missing key).
std::unique_ptr<RegistryKey> open_registry_key(Registry& registry, RegistryHive hive,
                                               std::string_view path_utf8);
RegistryKeyInfo registry_key_info(RegistryKey& key);
// The value at `index`; nullopt past the last one; RegistryError for any other failure.
std::optional<RegistryValue> registry_value_at(RegistryKey& key, std::uint32_t index);
// The sub-key name at `index`; nullopt past the last one; RegistryError otherwise.
std::optional<std::string> registry_subkey_at(RegistryKey& key, std::uint32_t index);
// The named value; nullopt when there is none; RegistryError otherwise.
std::optional<RegistryValue> registry_value(RegistryKey& key, std::string_view name_utf8);

// A value as text, by its type:
// - SZ, EXPAND_SZ, LINK: the UTF-16LE text up to its first NUL (not expanded); a unit that
//   is not a valid character (a lone surrogate, an odd last byte) becomes U+FFFD.
// - MULTI_SZ: its strings joined by "\n" (the empty string that ends the list dropped).
// - DWORD, QWORD, DWORD_BIG_ENDIAN with exactly their size: the number in decimal.
// - Anything else (BINARY, NONE, resource lists, unknown codes, numbers of another size):
//   the bytes in lower-case hexadecimal, two digits each, no separators ("" when empty).
std::string registry_value_text(const RegistryValue& value);

// UTF-8 <-> UTF-16 for registry names (invalid input becomes U+FFFD).
std::u16string registry_utf16(std::string_view utf8);
std::string registry_utf8(std::u16string_view utf16);

}  // namespace velarix
