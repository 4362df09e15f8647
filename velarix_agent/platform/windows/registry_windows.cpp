// The Windows registry, read only: one native call per method (see registry.hpp).
#include <windows.h>

#include "velarix_agent/platform/registry.hpp"
#include "velarix_agent/platform/system_lookups.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix {

namespace {

// The casts below change only the pointer type and convert no text, so both character types must
// have the same size.
static_assert(sizeof(char16_t) == sizeof(wchar_t));

const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
wchar_t* wide(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }

class WindowsKey : public RegistryKey {
 public:
  // Takes over an open key handle, which close() or the destructor gives back.
  explicit WindowsKey(HKEY key) : key_(key) {}
  ~WindowsKey() override { close(); }

  long query_info(RegistryKeyInfo& info) override {
    if (!key_) return ERROR_INVALID_HANDLE;
    DWORD subkeys = 0, max_subkey = 0, values = 0, max_name = 0, max_data = 0;
    // Name lengths come back in characters without the NUL, data lengths in bytes. The results go
    // through locals, so info is untouched on failure.
    const LSTATUS rc = RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subkeys, &max_subkey,
                                        nullptr, &values, &max_name, &max_data, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    info.subkey_count = subkeys;
    info.max_subkey_name_chars = max_subkey;
    info.value_count = values;
    info.max_value_name_chars = max_name;
    info.max_value_data_bytes = max_data;
    return ERROR_SUCCESS;
  }

  // The name buffer must have room for name_chars + 1 characters: with name_chars 16 the call is
  // told 17, and a five-letter name sets name_chars to 5.
  long enum_value(std::uint32_t index, char16_t* name, std::uint32_t& name_chars,
                  std::uint32_t& type, unsigned char* data, std::uint32_t& data_bytes) override {
    if (!key_) return ERROR_INVALID_HANDLE;
    // The call counts the name's buffer with its NUL, and reports the length without it.
    DWORD cch = name_chars + 1;
    DWORD t = 0;
    DWORD cb = data_bytes;
    // With data_bytes 0 the data pointer is passed as null, so the call reports the size needed
    // instead of copying.
    const LSTATUS rc =
        RegEnumValueW(key_, index, wide(name), &cch, nullptr, &t, data_bytes ? data : nullptr, &cb);
    if (rc == ERROR_SUCCESS) {
      name_chars = cch;
      type = t;
      data_bytes = cb;
    } else if (rc == ERROR_MORE_DATA) {
      // Only the size is passed on here; name_chars and type keep the caller's values.
      data_bytes = cb;
    }
    return rc;
  }

  // No needed length is reported when the name does not fit: name_chars changes only on success.
  long enum_key(std::uint32_t index, char16_t* name, std::uint32_t& name_chars) override {
    if (!key_) return ERROR_INVALID_HANDLE;
    DWORD cch = name_chars + 1;
    const LSTATUS rc =
        RegEnumKeyExW(key_, index, wide(name), &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) name_chars = cch;
    return rc;
  }

  long query_value(const std::u16string& name, std::uint32_t& type, unsigned char* data,
                   std::uint32_t& data_bytes) override {
    if (!key_) return ERROR_INVALID_HANDLE;
    DWORD t = 0;
    DWORD cb = data_bytes;
    // An empty name reads the key's default value. String data may lack a final NUL, so data_bytes
    // marks its end.
    const LSTATUS rc = RegQueryValueExW(key_, wide(name.c_str()), nullptr, &t,
                                        data_bytes ? data : nullptr, &cb);
    if (rc == ERROR_SUCCESS) {
      type = t;
      data_bytes = cb;
    } else if (rc == ERROR_MORE_DATA) {
      data_bytes = cb;
    }
    return rc;
  }

  void close() override {
    if (key_) RegCloseKey(key_);
    // Clearing the handle makes a second close harmless and later calls return
    // ERROR_INVALID_HANDLE.
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

class WindowsRegistry : public Registry {
 public:
  long open_key(RegistryHive hive, const std::u16string& path,
                std::unique_ptr<RegistryKey>& key) override {
    // The caller's earlier key is closed first, so key is empty after a failure.
    key.reset();
    HKEY root = hive == RegistryHive::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY opened = nullptr;
    const LSTATUS rc = RegOpenKeyExW(root, wide(path.c_str()), 0, KEY_READ, &opened);
    if (rc != ERROR_SUCCESS) return rc;
    key = std::make_unique<WindowsKey>(opened);
    return ERROR_SUCCESS;
  }
};

}  // namespace

std::shared_ptr<Registry> make_system_registry() { return std::make_shared<WindowsRegistry>(); }

// "Access is denied.\r\n" becomes "Access is denied". The unsigned comparison keeps UTF-8 bytes
// above 0x7F, which a signed char would place below the space.
std::optional<std::string> system_error_message(long code) {
  std::string text = wide::error_text(static_cast<unsigned long>(code));
  // As Python words it: the message without its final period.
  while (!text.empty() && (text.back() == '.' || static_cast<unsigned char>(text.back()) <= ' '))
    text.pop_back();
  // For code 5, a text of just "error 5" counts as no message.
  if (text.empty() || text == "error " + std::to_string(code)) return std::nullopt;
  return text;
}

}  // namespace velarix
