#pragma once
// What make_real_host asks of the running system; one implementation per system
// (platform/linux/host_linux.cpp here). real_os_name() and executable_dir() of host.hpp
// live there too.
#include <filesystem>

namespace velarix::host_system {

// The account's home folder: HOME when set and not empty, else the password database entry
// of the real uid, else "/".
std::filesystem::path home_dir();

// The effective user id of this process.
unsigned effective_uid();

}  // namespace velarix::host_system
