// The TOML `id` rule, the file reader, and the lookup for the host's OS name (the per-OS
// lookups are in inventory/windows and inventory/darwin).
#include "velarix_agent/inventory/kelvo_id.hpp"

#include <stdexcept>

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix::inventory {

namespace fs = std::filesystem;

namespace {

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string> toml_id_from_text(std::string_view text, bool digits_only) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // Lines end at "\n", "\r\n" or a lone "\r".
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string stripped = text::strip(text.substr(pos, end - pos));
    std::string_view line = stripped;
    pos = end + 1;
    if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;

    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::strip(line.substr(0, eq)) != "id") continue;
    const std::string value_text = text::strip(line.substr(eq + 1));
    std::string_view value = strip_quotes(value_text);
    if (value.empty()) continue;
    if (digits_only && !is_ascii_digits(value)) continue;
    return std::string(value);
  }
  return std::nullopt;
}

std::string read_toml_text(const fs::path& file, const std::string& os_name) {
  // The path itself, not its string(): on Windows that would encode a path made of UTF-8
  // text a second time.
  auto bytes = read_file_bytes(file);
  if (!bytes) throw std::runtime_error("Cannot read " + walk::path_text(file));
  return text::decode_default_strict(*bytes, os_name);
}

std::optional<std::string> _get_kelvo_id(const Host& host) {
  try {
    switch (host.os()) {
      case Os::windows: return _get_kelvo_id_windows(host, _kelvo_id_windows_candidates(host));
      case Os::darwin: return _get_kelvo_id_macos(host);
      case Os::linux:
      case Os::other: return std::nullopt;
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velarix::inventory
