#pragma once
// What make_real_host asks of the running system; one implementation per system
// (platform/linux/host_linux.cpp here). real_os_name() and executable_dir() of host.hpp
// live there too.
#include <filesystem>
#include <optional>

namespace velarix::host_system {

// The account's home folder: HOME when set and not empty, else the password database entry
// of the real uid, else "/".
std::filesystem::path home_dir();

// The effective user id of this process.
unsigned effective_uid();

// The process ID of this process's parent; nullopt when it cannot be read (Windows: not
// asked there, only the macOS daemon check uses it).
std::optional<long> parent_pid();

}  // namespace velarix::host_system
