#pragma once
// The system's account databases as its name service sees them (files, directory services,
// systemd's dynamic users): every entry the enumeration yields. POSIX: getpwent/getgrent
// (platform/linux/accounts_linux.cpp); Windows has no such service and answers none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velarix::name_service {

struct User {
  std::string name, gecos, home, shell;
  std::int64_t uid = 0, gid = 0;
};

struct Group {
  std::string name;
  std::int64_t gid = 0;
  std::vector<std::string> members;
};

// At most `max_entries` entries each, in enumeration order. Enumerations are serialised
// (the C library keeps one cursor per process).
std::vector<User> users(std::size_t max_entries);
std::vector<Group> groups(std::size_t max_entries);

}  // namespace velarix::name_service
