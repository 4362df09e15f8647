/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error numbers into error codes or
 * readable text. Both converters call the Windows function twice, first to measure and then to
 * fill a string of exactly that size. error_text passes the system's wide message through to_utf8.
 */
#include "velarix_agent/platform/windows/wide.hpp"

#include <windows.h>

#include <climits>

namespace velarix::wide {

std::wstring to_utf16(std::string_view utf8) {
    // The Windows call takes its length as an int, so longer input gives an empty string instead
    // of a cut-off length.
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int in = static_cast<int>(utf8.size());
    // Without MB_ERR_INVALID_CHARS, invalid sequences become U+FFFD.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    const int written = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::string to_utf8(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int in = static_cast<int>(utf16.size());
    // Lone surrogates become U+FFFD (the converter's default for CP_UTF8).
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    const int written =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::error_code last_error_code() {
    // The value is per thread and later Windows calls may overwrite it, so call this directly
    // after the failing call.
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

std::string error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a new buffer's address through this argument, hence
    // the cast; LocalFree must release it.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0,
        nullptr);
    std::wstring text;
    if (n > 0 && buffer != nullptr) text.assign(buffer, n);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return to_utf8(text);
}

}  // namespace velarix::wide
