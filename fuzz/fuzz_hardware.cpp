// The hardware-profile parsers: the Windows and macOS collectors' JSON replies, and the
// Linux sysfs files (input lines "name=content"). Results must be writable JSON text.
#include <cstdint>
#include <cstdlib>

#include "velarix_agent/inventory/hardware.hpp"
#include "velarix_agent/json_text.hpp"

using velarix::json;
namespace inv = velarix::inventory;

namespace {
// The profile goes into the snapshot message: it must be writable as ASCII JSON text.
// (Not parsed back: an absurd capacity ratio may give Infinity, which the server's reader
// accepts and nlohmann does not.)
void write(const json& v) {
  const std::string out = velarix::json_text(v);
  for (unsigned char c : out)
    if (c >= 0x80) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  inv::SysFiles files;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    auto line = in.substr(pos, end - pos);
    pos = end + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      files[std::string(line)] = std::nullopt;
    } else {
      files[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
  }
  write(inv::_parse_hardware_linux(files));
  write(inv::_parse_battery_linux(files));

  json value = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  write(inv::_parse_hardware_windows(value));
  write(inv::_parse_battery_windows(value));
  write(inv::_parse_hardware_macos(value));
  write(inv::_parse_battery_macos(value));
  std::vector<std::optional<std::string>> parts;
  if (value.is_array()) {
    for (const auto& item : value) {
      parts.push_back(inv::_clean_hw_value(item));
      (void)inv::_positive_number(item);
      (void)inv::_percent_to_float(item);
    }
  }
  (void)inv::_looks_virtual(parts);
  return 0;
}
