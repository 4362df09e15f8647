/*
 * Looks up one account by uid with getpwuid_r, and lists users and groups by walking the C
 * library's enumerations. The lookup brings its own buffer and takes no lock; the two listings
 * share one mutex, since an enumeration's position belongs to the whole process. Text is copied
 * out, so results outlive the library's records.
 */
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "velarix_agent/platform/linux/accounts.hpp"
#include "velarix_agent/platform/name_service.hpp"

namespace velarix::posix {

std::optional<Account> account_of(unsigned uid) {
  // An entry longer than the first buffer (a long home path, many fields) gets a larger
  // one; the bound keeps a broken name service from asking for ever more.
  for (std::size_t size = 16384; size <= (std::size_t(1) << 20); size *= 4) {
    std::vector<char> buf(size);
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    // The buffer was too small: sizes run 16384, 65536, 262144, 1048576, and ERANGE at the last
    // gives nullopt.
    if (rc == ERANGE) continue;
    if (rc != 0 || !found) return std::nullopt;
    Account a;
    // The strings point into buf, which goes at the return, so they are copied here.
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

// ---- the name service's enumeration (platform/name_service.hpp) ----

namespace velarix::name_service {

namespace {

std::mutex& enumeration_mutex() {
  static std::mutex m;
  return m;
}

std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

std::vector<User> users(std::size_t max_entries) {
  std::lock_guard lock(enumeration_mutex());
  std::vector<User> out;
  ::setpwent();
  while (out.size() < max_entries) {
    errno = 0;
    struct passwd* pw = ::getpwent();
    // Null means the end or a failed read; either way the caller gets the entries read so far.
    if (!pw) break;
    User u;
    u.name = text_of(pw->pw_name);
    u.gecos = text_of(pw->pw_gecos);
    u.home = text_of(pw->pw_dir);
    u.shell = text_of(pw->pw_shell);
    u.uid = static_cast<std::int64_t>(pw->pw_uid);
    u.gid = static_cast<std::int64_t>(pw->pw_gid);
    out.push_back(std::move(u));
  }
  ::endpwent();
  return out;
}

std::vector<Group> groups(std::size_t max_entries) {
  std::lock_guard lock(enumeration_mutex());
  std::vector<Group> out;
  ::setgrent();
  while (out.size() < max_entries) {
    errno = 0;
    struct group* gr = ::getgrent();
    if (!gr) break;
    Group g;
    g.name = text_of(gr->gr_name);
    g.gid = static_cast<std::int64_t>(gr->gr_gid);
    // The member array ends with a null pointer; a null array gives no members.
    for (char** m = gr->gr_mem; m && *m; ++m) g.members.emplace_back(*m);
    out.push_back(std::move(g));
  }
  ::endgrent();
  return out;
}

}  // namespace velarix::name_service
