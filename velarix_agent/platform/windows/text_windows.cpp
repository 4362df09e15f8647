// Decoding in the ANSI code page of the running Windows system.
#include <windows.h>

#include <climits>

#include "velarix_agent/platform/system_lookups.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix::text {

unsigned system_ansi_code_page() { return GetACP(); }

std::optional<std::string> decode_code_page(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return std::string();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int in = static_cast<int>(bytes.size());
  // MB_ERR_INVALID_CHARS: a byte (or a lead byte without its trail) that has no character
  // fails the whole text, as the strict decoder does.
  const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), in, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), in, wide.data(), n) != n)
    return std::nullopt;
  return wide::to_utf8(wide);
}

}  // namespace velarix::text
