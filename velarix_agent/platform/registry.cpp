#include "velarix_agent/platform/registry.hpp"

#include <algorithm>
#include <vector>

#include "velarix_agent/platform/system_lookups.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix {

namespace {

// A value name has at most 16383 characters; data beyond this is refused rather than
// buffered (the registry advises against values above 2 KiB; 64 MiB is far beyond).
constexpr std::uint32_t MAX_NAME_CHARS = 32767;
constexpr std::uint32_t MAX_DATA_BYTES = 64u << 20;
// A value that keeps growing between the calls gives up after this many answers.
constexpr int MAX_ATTEMPTS = 16;

[[noreturn]] void fail(long code) { throw RegistryError(code, registry_error_text(code)); }

std::uint32_t grow(std::uint32_t have, std::uint32_t need, std::uint32_t limit) {
  std::uint64_t next = std::max<std::uint64_t>({std::uint64_t(have) * 2, need, 256});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(next, limit));
}

std::string utf16le_text(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  std::string out = registry_utf8(units);
  if (bytes.size() % 2) text::append_utf8(out, 0xFFFD);  // an odd last byte
  return out;
}

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

std::string hex(std::string_view bytes) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

}  // namespace

std::string registry_error_text(long code) {
  if (auto message = system_error_message(code))
    return "[WinError " + std::to_string(code) + "] " + *message;
  const char* what = nullptr;
  switch (code) {
    case registry_error::FILE_NOT_FOUND: what = "The system cannot find the file specified"; break;
    case registry_error::PATH_NOT_FOUND: what = "The system cannot find the path specified"; break;
    case registry_error::ACCESS_DENIED: what = "Access is denied"; break;
    case registry_error::INVALID_HANDLE: what = "The handle is invalid"; break;
    case registry_error::MORE_DATA: what = "More data is available"; break;
    case registry_error::NO_MORE_ITEMS: what = "No more data is available"; break;
    default: break;
  }
  return "[WinError " + std::to_string(code) + "] " +
         (what ? std::string(what) : "Windows error " + std::to_string(code));
}

std::u16string registry_utf16(std::string_view utf8) {
  std::u16string out;
  text::for_each_code_point(utf8, [&](char32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  });
  return out;
}

std::string registry_utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;  // a lone surrogate
    }
    text::append_utf8(out, u);
  }
  return out;
}

std::unique_ptr<RegistryKey> open_registry_key(Registry& registry, RegistryHive hive,
                                               std::string_view path_utf8) {
  std::unique_ptr<RegistryKey> key;
  const long rc = registry.open_key(hive, registry_utf16(path_utf8), key);
  if (rc != registry_error::SUCCESS) fail(rc);
  if (!key) fail(registry_error::INVALID_HANDLE);
  return key;
}

RegistryKeyInfo registry_key_info(RegistryKey& key) {
  RegistryKeyInfo info;
  if (const long rc = key.query_info(info); rc != registry_error::SUCCESS) fail(rc);
  return info;
}

std::optional<RegistryValue> registry_value_at(RegistryKey& key, std::uint32_t index) {
  const RegistryKeyInfo info = registry_key_info(key);
  std::uint32_t name_cap = std::min(info.max_value_name_chars, MAX_NAME_CHARS);
  std::uint32_t data_cap = std::min(info.max_value_data_bytes, MAX_DATA_BYTES);
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    std::vector<char16_t> name(std::size_t(name_cap) + 1);
    std::vector<unsigned char> data(std::max<std::uint32_t>(data_cap, 1));
    std::uint32_t name_chars = name_cap, data_bytes = data_cap, type = 0;
    const long rc = key.enum_value(index, name.data(), name_chars, type, data.data(), data_bytes);
    if (rc == registry_error::NO_MORE_ITEMS) return std::nullopt;
    if (rc == registry_error::MORE_DATA) {
      // Which buffer was short is not said: grow both, the data to at least what it needs.
      if (name_cap >= MAX_NAME_CHARS && data_bytes <= data_cap) fail(rc);
      if (data_bytes > MAX_DATA_BYTES) fail(rc);
      name_cap = grow(name_cap, 0, MAX_NAME_CHARS);
      data_cap = grow(data_cap, data_bytes, MAX_DATA_BYTES);
      continue;
    }
    if (rc != registry_error::SUCCESS) fail(rc);
    RegistryValue v;
    v.name = registry_utf8(std::u16string_view(name.data(), std::min(name_chars, name_cap)));
    v.type = type;
    v.data.assign(reinterpret_cast<const char*>(data.data()), std::min(data_bytes, data_cap));
    return v;
  }
  fail(registry_error::MORE_DATA);
}

std::optional<std::string> registry_subkey_at(RegistryKey& key, std::uint32_t index) {
  const RegistryKeyInfo info = registry_key_info(key);
  std::uint32_t name_cap = std::min(info.max_subkey_name_chars, MAX_NAME_CHARS);
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    std::vector<char16_t> name(std::size_t(name_cap) + 1);
    std::uint32_t name_chars = name_cap;
    const long rc = key.enum_key(index, name.data(), name_chars);
    if (rc == registry_error::NO_MORE_ITEMS) return std::nullopt;
    if (rc == registry_error::MORE_DATA && name_cap < MAX_NAME_CHARS) {
      name_cap = grow(name_cap, 0, MAX_NAME_CHARS);
      continue;
    }
    if (rc != registry_error::SUCCESS) fail(rc);
    return registry_utf8(std::u16string_view(name.data(), std::min(name_chars, name_cap)));
  }
  fail(registry_error::MORE_DATA);
}

std::optional<RegistryValue> registry_value(RegistryKey& key, std::string_view name_utf8) {
  const std::u16string name = registry_utf16(name_utf8);
  std::uint32_t data_cap = std::min(registry_key_info(key).max_value_data_bytes, MAX_DATA_BYTES);
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    std::vector<unsigned char> data(std::max<std::uint32_t>(data_cap, 1));
    std::uint32_t data_bytes = data_cap, type = 0;
    const long rc = key.query_value(name, type, data.data(), data_bytes);
    if (rc == registry_error::FILE_NOT_FOUND) return std::nullopt;
    if (rc == registry_error::MORE_DATA) {
      if (data_bytes > MAX_DATA_BYTES) fail(rc);
      data_cap = grow(data_cap, data_bytes, MAX_DATA_BYTES);
      continue;
    }
    if (rc != registry_error::SUCCESS) fail(rc);
    RegistryValue v;
    v.name = std::string(name_utf8);
    v.type = type;
    v.data.assign(reinterpret_cast<const char*>(data.data()), std::min(data_bytes, data_cap));
    return v;
  }
  fail(registry_error::MORE_DATA);
}

std::string registry_value_text(const RegistryValue& value) {
  const std::string_view d = value.data;
  switch (value.type) {
    case registry_type::SZ:
    case registry_type::EXPAND_SZ:
    case registry_type::LINK: {
      std::string s = utf16le_text(d);
      if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
      return s;
    }
    case registry_type::MULTI_SZ: {
      std::string s = utf16le_text(d);
      // "a\0b\0\0": the strings end at the empty one.
      if (auto end = s.find(std::string_view("\0\0", 2)); end != std::string::npos) s.resize(end);
      while (!s.empty() && s.back() == '\0') s.pop_back();
      std::replace(s.begin(), s.end(), '\0', '\n');
      return s;
    }
    case registry_type::DWORD:
      if (d.size() == 4) return std::to_string(little_endian(d));
      break;
    case registry_type::QWORD:
      if (d.size() == 8) return std::to_string(little_endian(d));
      break;
    case registry_type::DWORD_BIG_ENDIAN:
      if (d.size() == 4) {
        std::string r(d.rbegin(), d.rend());
        return std::to_string(little_endian(r));
      }
      break;
    default:
      break;
  }
  return hex(d);
}

}  // namespace velarix
