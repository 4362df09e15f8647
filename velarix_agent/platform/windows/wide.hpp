// UTF-8 <-> UTF-16 at the Windows seam. Every Windows call of the platform layer uses the wide
// (W) entry points; the rest of the agent sees UTF-8 only.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace velarix::wide {

// Invalid input (a bad UTF-8 sequence, a lone surrogate) becomes U+FFFD; never throws.
std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// GetLastError() as a system_category error code.
std::error_code last_error_code();

// The system's message for a Win32 error code, without the trailing line end; "error N" when
// the system has no text for it.
std::string error_text(unsigned long code);

}  // namespace velarix::wide
