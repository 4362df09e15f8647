#pragma once
// The password database of a POSIX system (getpwuid_r), for the platform layer's own use.
#include <optional>
#include <string>

namespace velarix::posix {

struct Account {
  std::optional<std::string> name;  // pw_name
  std::optional<std::string> home;  // pw_dir
};

// The entry of `uid`; nullopt when there is none or the database cannot be read.
std::optional<Account> account_of(unsigned uid);

// The account name of `uid`; nullopt when there is no entry.
std::optional<std::string> user_name_of(unsigned uid);

}  // namespace velarix::posix
