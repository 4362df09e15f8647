#include <pwd.h>

#include <cerrno>
#include <vector>

#include "velarix_agent/platform/linux/accounts.hpp"

namespace velarix::posix {

std::optional<Account> account_of(unsigned uid) {
  // An entry longer than the first buffer (a long home path, many fields) gets a larger
  // one; the bound keeps a broken name service from asking for ever more.
  for (std::size_t size = 16384; size <= (std::size_t(1) << 20); size *= 4) {
    std::vector<char> buf(size);
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || !found) return std::nullopt;
    Account a;
    if (found->pw_name) a.name = found->pw_name;
    if (found->pw_dir) a.home = found->pw_dir;
    return a;
  }
  return std::nullopt;
}

std::optional<std::string> user_name_of(unsigned uid) {
  auto a = account_of(uid);
  if (!a) return std::nullopt;
  return a->name;
}

}  // namespace velarix::posix
