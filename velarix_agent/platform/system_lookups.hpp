#pragma once
// Look-ups of the running system whose Windows side differs from the POSIX one. One
// implementation per system (platform/linux/system_linux.cpp, platform/windows/*.cpp); code
// that reaches them through a fake "Windows" host on Linux gets the POSIX answers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velarix {

namespace host_system {

// The environment variable `name` as UTF-8 (Windows: the wide environment, not its ANSI
// copy); nullopt when it is not set.
std::optional<std::string> env_var(const std::string& name);

// Windows: the account's roaming application-data folder as the known-folder interface
// names it (what APPDATA normally holds; a service's environment may lack the variable).
// nullopt elsewhere, or when the system cannot say.
std::optional<std::filesystem::path> roaming_app_data_dir();

// Whether `text` is an IPv4 address in dotted-decimal form or an IPv6 address, as the
// system's inet_pton reads them.
bool is_ip_address(const std::string& text);

// The error number of the calling thread's last failed socket call (errno; Winsock's own
// on Windows), as the system's error category reads it.
int last_socket_error();

}  // namespace host_system

namespace text {

// The ANSI code page of the running system: GetACP() on Windows; 1252 elsewhere, where a
// "Windows" host is a test's stand-in.
unsigned system_ansi_code_page();

// Strict decoding of `bytes` in the Windows code page `code_page` by the system's converter;
// nullopt when a byte sequence has no character there, or where there is no such converter
// (anywhere but Windows).
std::optional<std::string> decode_code_page(std::string_view bytes, unsigned code_page);

}  // namespace text

// The DER encodings of the system's trusted root certificates kept outside OpenSSL's paths
// (Windows: the ROOT store); empty where OpenSSL's default paths are the trust store.
std::vector<std::string> system_root_certificates();

// The system's own message of a Windows error code, without its final period and line end
// (FormatMessageW); nullopt where the system has no such messages (anywhere but Windows).
std::optional<std::string> system_error_message(long code);

namespace file {

// The std::error_code of a Win32 error number. The numbers the file callers tell apart
// become generic-category values, as file.hpp promises: not found (2, 3, 15, 53, 67, 161) is
// no_such_file_or_directory; access denied, write protection, sharing and lock violations
// (5, 19, 32, 33) are permission_denied (a file another program holds open counts as "not
// allowed"); privilege not held (1314) is operation_not_permitted; exists (80, 183) is
// file_exists; another volume (17) is cross_device_link; not a folder (267) is
// not_a_directory; folder not empty (145) is directory_not_empty; disk full (39, 112) is
// no_space_on_device; a closed pipe (109, 232) is broken_pipe; a bad handle (6) is
// bad_file_descriptor; a name that cannot be resolved (1921, a link loop) is
// too_many_symbolic_link_levels; an invalid parameter or name (87, 123) is
// invalid_argument; a name too long (206) is filename_too_long; out of memory (8, 14) is
// not_enough_memory; not supported (50) is not_supported; aborted (995) is
// operation_canceled. Every other number stays a system-category value, whose message is
// the system's text. Portable, so the table is tested everywhere.
std::error_code from_windows_error(unsigned long code);

}  // namespace file

}  // namespace velarix
