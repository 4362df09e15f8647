// check_users on Linux: the password and group files below the Host's root, merged by name
// with the name service's accounts on the real root; the administrator flag from the sudo,
// wheel and admin groups and from sudoers rules that grant ALL; the password state from the
// shadow file (never the hash); the last login from lastlog and wtmp.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/name_service.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/support/system_files.hpp"
#include "velarix_agent/tools/check_users/check_users.hpp"

namespace velarix::tools {

// (a named namespace: in a unity batch file-local names of other tool files sit beside these)
namespace users_linux {

// Turns account, group, login and sudoers text into records with pure parsers, then joins them
// into one JSON report per account. Sudoers text passes through three stages: _parse_sudoers
// handles one file, _read_sudoers follows its includes and merges the results, and _collect_linux
// expands aliases only after that, so a rule may use an alias defined later or in another file.
// Reasons for administrator rights gather in a list that runs parallel to the accounts, and an
// account with at least one reason is an administrator. A file that cannot be read leaves its part
// out instead of ending the report.
constexpr std::size_t MAX_ACCOUNT_FILE = 16u << 20;  // passwd, group, shadow
constexpr std::size_t MAX_SUDOERS_FILE = 1u << 20;
constexpr std::size_t MAX_LOGIN_FILE = 64u << 20;  // lastlog (sparse, indexed by uid), wtmp
constexpr std::size_t MAX_NSS_ENTRIES = 100000;
constexpr std::size_t MAX_SUDOERS_FILES = 256;
const char* const ADMIN_GROUPS[] = {"sudo", "wheel", "admin"};

// The pieces are views into s, so the text behind it must outlive them. Empty fields are kept,
// which holds field positions fixed: "a::b" gives three pieces, "a:" gives two, and an empty
// string gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const auto j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Calls fn with each line and its number, counted from 1. Blank lines are passed on so the numbers
// stay true to the file; a final newline adds no extra line, so "a\n\nb\n" gives a, an empty line
// and b as 1, 2 and 3.
template <typename Fn>
void each_line(std::string_view text, Fn&& fn) {
  std::size_t i = 0, n = 0;
  while (i < text.size()) {
    auto j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line, ++n);
    i = j + 1;
  }
}

// A decimal number of digits only (the account files' form); none otherwise.
std::optional<std::int64_t> number(std::string_view s) {
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the multiplication below
  // cannot overflow. A sign is not a digit, so "-1" gives none.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Applied to text on its way into the result. Matching of names against groups, rules and login
// records works on the raw bytes before this step.
std::string t(std::string_view s) { return text::utf8_replace(s); }

// ---- sudoers tokens ----

enum class Tok { word, comma, eq, colon, lparen, rparen, bang };
// The kind is stored apart from the text because an escaped or quoted mark is part of a word: "\,"
// becomes a word holding "," and must not be taken for a separator.
struct Token {
  Tok kind;
  std::string text;
};

// Words end at white space and at , = : ( ) !; a backslash makes the next character part of
// the word; "..." quotes a word.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto special = [](char c) {
    return c == ',' || c == '=' || c == ':' || c == '(' || c == ')' || c == '!';
  };
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  // For example "bob ALL=(root) ALL" gives word, word, eq, lparen, word, rparen, word. Each pass
  // consumes at least one character, so the loop ends.
  while (i < s.size()) {
    const char c = s[i];
    if (blank(c)) {
      ++i;
      continue;
    }
    if (special(c)) {
      Tok k = c == ','   ? Tok::comma
              : c == '=' ? Tok::eq
              : c == ':' ? Tok::colon
              : c == '(' ? Tok::lparen
              : c == ')' ? Tok::rparen
                         : Tok::bang;
      out.push_back({k, std::string(1, c)});
      ++i;
      continue;
    }
    std::string w;
    while (i < s.size() && !blank(s[i]) && !special(s[i])) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        w += s[i + 1];
        i += 2;
      } else if (s[i] == '"') {
        const auto end = s.find('"', i + 1);
        // A quote without a partner runs to the end of the text.
        const auto stop = end == std::string_view::npos ? s.size() : end;
        w.append(s.substr(i + 1, stop - i - 1));
        i = end == std::string_view::npos ? s.size() : end + 1;
      } else {
        w += s[i++];
      }
    }
    out.push_back({Tok::word, std::move(w)});
  }
  return out;
}

// The digest names are listed with the tags because "sha256:" has the same shape, a word and then
// a colon. parse_user_spec then also skips the digest value.
bool is_tag(const std::string& w) {
  static const std::set<std::string> TAGS = {
      "NOPASSWD",    "PASSWD",      "NOEXEC",       "EXEC",   "SETENV", "NOSETENV", "LOG_INPUT",
      "NOLOG_INPUT", "LOG_OUTPUT",  "NOLOG_OUTPUT", "MAIL",   "NOMAIL", "FOLLOW",   "NOFOLLOW",
      "INTERCEPT",   "NOINTERCEPT", "sha224",       "sha256", "sha384", "sha512"};
  return TAGS.count(w) > 0;
}

bool is_option(const std::string& w) {
  static const std::set<std::string> OPTIONS = {
      "ROLE",  "TYPE",      "CWD", "CHROOT", "NOTBEFORE", "NOTAFTER", "TIMEOUT", "APPARMOR_PROFILE",
      "PRIVS", "LIMITPRIVS"};
  return OPTIONS.count(w) > 0;
}

// A cursor over one line's tokens. The tests check for the end of the tokens, but word() does not,
// so call it only after at(Tok::word) or word_then() has returned true. The list readers throw
// when the grammar is broken, and _parse_sudoers turns that into an error entry for the line.
class SpecParser {
 public:
  explicit SpecParser(std::vector<Token> toks) : toks_(std::move(toks)) {}
  bool at(Tok k) const { return i_ < toks_.size() && toks_[i_].kind == k; }
  bool at_end() const { return i_ >= toks_.size(); }
  // Looks one token ahead without moving, so that a tag or option name counts as one only when its
  // ":" or "=" follows; otherwise the word remains a command.
  bool word_then(Tok k) const {
    return at(Tok::word) && i_ + 1 < toks_.size() && toks_[i_ + 1].kind == k;
  }
  const std::string& word() const { return toks_[i_].text; }
  void next() { ++i_; }

  // item ("," item)*, an item being "!"* word; "!" kept once in front of a negated one.
  std::vector<std::string> list() {
    std::vector<std::string> items;
    for (;;) {
      bool negated = false;
      while (at(Tok::bang)) {
        // Marks cancel in pairs: "!!bob" is stored as "bob" and "!!!bob" as "!bob".
        negated = !negated;
        next();
      }
      if (!at(Tok::word)) throw std::runtime_error("a name was expected");
      items.push_back((negated ? "!" : "") + word());
      next();
      if (!at(Tok::comma)) return items;
      // After a comma another item must follow, so a list that ends in a comma throws on the next
      // pass.
      next();
    }
  }

  // Commands: "!"* word word* ("," ...)*; the first word of each, "!" kept.
  std::vector<std::string> commands() {
    // With "/bin/ls -l, !ALL" the result is "/bin/ls" and "!ALL". Arguments are skipped up to the
    // next mark, which the caller then examines.
    std::vector<std::string> items;
    for (;;) {
      bool negated = false;
      while (at(Tok::bang)) {
        negated = !negated;
        next();
      }
      if (!at(Tok::word)) throw std::runtime_error("a command was expected");
      items.push_back((negated ? "!" : "") + word());
      while (at(Tok::word)) next();
      if (!at(Tok::comma)) return items;
      next();
    }
  }

 private:
  std::vector<Token> toks_;
  std::size_t i_ = 0;
};

// One line may define several aliases separated by colons: "A = x, y : B = z" fills A with x and
// y, then B with z. It serves all alias kinds, since their items share the same form. Expects the
// cursor to be past the keyword.
void parse_alias_line(SpecParser& p, std::map<std::string, std::vector<std::string>>& into) {
  for (;;) {
    if (!p.at(Tok::word)) throw std::runtime_error("an alias name was expected");
    const std::string name = p.word();
    p.next();
    if (!p.at(Tok::eq)) throw std::runtime_error("\"=\" was expected after " + name);
    p.next();
    auto items = p.commands();
    // Appending lets a name defined twice collect the items of both definitions.
    auto& list = into[name];
    list.insert(list.end(), items.begin(), items.end());
    if (p.at_end()) return;
    if (!p.at(Tok::colon)) throw std::runtime_error("unexpected text after alias " + name);
    p.next();
  }
}

// Reads "users hosts = commands", with further "hosts = commands" parts after colons, and adds one
// rule per command, each with the full user list. The host list is checked for form but not stored
// in the rule. If a later part throws, the rules already added remain.
void parse_user_spec(SpecParser& p, const std::string& file, std::int64_t line,
                     std::vector<CheckUsersTool::SudoRule>& rules) {
  const auto users = p.list();
  for (;;) {
    (void)p.list();  // hosts
    if (!p.at(Tok::eq)) throw std::runtime_error("\"=\" was expected after the host list");
    p.next();
    // No value and an empty list mean different things to runs_as_root: no value is the default,
    // root, while an empty list names no user at all and so is not root. It is declared inside the
    // loop so that each new host part starts from the default again.
    std::optional<std::vector<std::string>> runas;  // inherited along one command list
    for (;;) {
      if (p.at(Tok::lparen)) {
        p.next();
        std::vector<std::string> run_users;
        bool group_part = false;
        // Either side of the colon may be missing: "(root)" gives the list root, "(root:adm)"
        // gives the same, and "(:adm)" gives an empty list with group_part set.
        if (p.at(Tok::word) || p.at(Tok::bang)) run_users = p.list();
        if (p.at(Tok::colon)) {
          group_part = true;
          p.next();
          if (p.at(Tok::word) || p.at(Tok::bang)) (void)p.list();
        }
        if (!p.at(Tok::rparen)) throw std::runtime_error("\")\" was expected");
        p.next();
        // "()" is the default (root); a group alone runs as the invoking user.
        if (run_users.empty() && !group_part)
          runas.reset();
        else
          runas = run_users;
      }
      // Options and tags may come in any number and order, as in "CWD=/tmp NOPASSWD: SETENV: ALL".
      // The loop ends at the first pass that consumes neither, which leaves the cursor on the
      // command.
      for (bool more = true; more;) {
        more = false;
        if (p.word_then(Tok::eq) && is_option(p.word())) {
          // Steps over the option's name and its "=", then over the value if there is one.
          p.next();
          p.next();
          if (p.at(Tok::word)) p.next();
          more = true;
        } else if (p.word_then(Tok::colon) && is_tag(p.word())) {
          // For "sha256:abc= /bin/ls" the tokenizer yields word, colon, word, eq, word. The value
          // and its "=" marks must be skipped here, or the digest would be stored as the command.
          const bool digest = p.word().rfind("sha", 0) == 0;
          p.next();
          p.next();
          if (digest && p.at(Tok::word)) p.next();
          while (digest && p.at(Tok::eq)) p.next();  // base64 padding
          more = true;
        }
      }
      bool negated = false;
      while (p.at(Tok::bang)) {
        negated = !negated;
        p.next();
      }
      if (!p.at(Tok::word)) throw std::runtime_error("a command was expected");
      CheckUsersTool::SudoRule rule;
      rule.users = users;
      rule.runas = runas;
      rule.command = p.word();
      rule.negated = negated;
      rule.file = file;
      rule.line = line;
      rules.push_back(std::move(rule));
      while (p.at(Tok::word)) p.next();  // the command's arguments
      // A comma continues the same command list, and runas is kept: in "(root) /bin/a, /bin/b"
      // both rules run as root.
      if (p.at(Tok::comma)) {
        p.next();
        continue;
      }
      break;
    }
    if (p.at_end()) return;
    if (!p.at(Tok::colon)) throw std::runtime_error("unexpected text after a command");
    p.next();  // another "hosts = commands" for the same users
  }
}

// The text of a sudoers line without its comment: "#" starts one unless a digit follows
// (a uid) or it is escaped.
std::string without_comment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The pair is copied whole, backslash included, because tokenize resolves the escape later.
    // Dropping it here would turn an escaped "#" or "," into an ordinary one.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[i];
      out += s[++i];
      continue;
    }
    if (s[i] == '#' && !(i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) break;
    out += s[i];
  }
  return out;
}

// The word must be followed by a blank or the end, so "#includedir /x" does not pass as
// "#include".
bool starts_word(std::string_view s, std::string_view w) {
  return s.rfind(w, 0) == 0 && (s.size() == w.size() || s[w.size()] == ' ' || s[w.size()] == '\t');
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// "yyyy-mm-dd" of a day count since 1970 (the shadow file's unit).
std::string day_text(std::int64_t days) { return support::local_time_text(days * 86400, "%Y-%m-%d"); }

// Judged by the last path component alone, so "/sbin/nologin" and "/usr/sbin/nologin" are treated
// alike, and "/bin/bash" counts as a login shell.
bool login_shell(const std::string& shell) {
  if (shell.empty()) return false;
  const auto slash = shell.rfind('/');
  const std::string base = slash == std::string::npos ? shell : shell.substr(slash + 1);
  return base != "nologin" && base != "false" && base != "sync" && base != "halt" &&
         base != "shutdown";
}

}  // namespace users_linux

// ---- pure parsers ----

std::vector<CheckUsersTool::PasswdEntry> CheckUsersTool::_parse_passwd(std::string_view text) {
  using users_linux::each_line, users_linux::split, users_linux::number;
  std::vector<PasswdEntry> out;
  each_line(text, [&](std::string_view line, std::size_t) {
    // Lines that start with "+" or "-" are compat entries that refer to NIS, not accounts of this
    // file.
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') return;
    auto f = split(line, ':');
    if (f.size() < 7 || f[0].empty()) return;
    PasswdEntry e;
    e.name = std::string(f[0]);
    // A uid or gid that is not a plain number becomes none, and the account is still kept. Code
    // that uses these fields must test them first.
    e.uid = number(f[2]);
    e.gid = number(f[3]);
    e.gecos = std::string(f[4]);
    e.home = std::string(f[5]);
    e.shell = std::string(f[6]);
    out.push_back(std::move(e));
  });
  return out;
}

// "wheel:x:10:alice,bob" gives gid 10 with members alice and bob. Accounts that have the group as
// their primary one are usually not listed here, so the collector also compares gids.
std::vector<CheckUsersTool::GroupEntry> CheckUsersTool::_parse_group(std::string_view text) {
  using users_linux::each_line, users_linux::split, users_linux::number;
  std::vector<GroupEntry> out;
  each_line(text, [&](std::string_view line, std::size_t) {
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') return;
    auto f = split(line, ':');
    if (f.size() < 4 || f[0].empty()) return;
    GroupEntry g;
    g.name = std::string(f[0]);
    g.gid = number(f[2]);
    if (!f[3].empty())
      for (auto m : split(f[3], ','))
        if (!m.empty()) g.members.emplace_back(m);
    out.push_back(std::move(g));
  });
  return out;
}

// Only the state derived from the second field leaves this function.
// "alice:!:19000:0:99999:7::20000:" gives locked, last change on day 19000 and expiry on day
// 20000. The first entry for a name wins.
std::map<std::string, CheckUsersTool::ShadowEntry> CheckUsersTool::_parse_shadow(
    std::string_view text) {
  using users_linux::each_line, users_linux::split, users_linux::number;
  std::map<std::string, ShadowEntry> out;
  each_line(text, [&](std::string_view line, std::size_t) {
    if (line.empty() || line.front() == '#') return;
    auto f = split(line, ':');
    if (f.size() < 2 || f[0].empty()) return;
    ShadowEntry s;
    const std::string_view hash = f[1];
    // An empty field means that no password is set. A leading "!" or "*" can match no hash, hence
    // locked, even when a hash follows the mark.
    s.state = hash.empty()                                   ? "none"
              : (hash.front() == '!' || hash.front() == '*') ? "locked"
                                                             : "set";
    if (f.size() > 2) s.last_change_days = number(f[2]);
    if (f.size() > 7) s.expire_days = number(f[7]);
    out.emplace(std::string(f[0]), std::move(s));
  });
  return out;
}

// Works in two steps: physical lines are joined into logical ones, and handle sorts each into
// include, setting, alias or user rule. Includes are only recorded here; _read_sudoers opens them.
// A bad line adds an error and parsing goes on with the next.
CheckUsersTool::SudoersFile CheckUsersTool::_parse_sudoers(std::string_view text,
                                                           const std::string& file) {
  using users_linux::each_line, users_linux::starts_word, users_linux::parent_of,
      users_linux::without_comment, users_linux::tokenize, users_linux::SpecParser,
      users_linux::Tok, users_linux::parse_alias_line, users_linux::parse_user_spec;
  SudoersFile out;
  std::string logical;
  std::int64_t first_line = 0;
  auto error = [&](std::int64_t line, const std::string& what) {
    json e = support::error_entry(file, what);
    e["line"] = line;
    out.errors.push_back(std::move(e));
  };
  auto handle = [&](const std::string& whole, std::int64_t line) {
    std::string_view s = text::trim_ascii(whole);
    if (s.empty()) return;
    // Must run before the comment is stripped, because "#include" starts with the comment mark and
    // would be cut away.
    for (const char* d : {"#includedir", "@includedir", "#include", "@include"}) {
      if (!starts_word(s, d)) continue;
      std::string path(text::trim_ascii(s.substr(std::strlen(d))));
      if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
      if (path.empty()) {
        error(line, std::string(d) + " without a path");
      } else {
        // A relative path is taken from the folder of the including file: "extra" in /etc/sudoers
        // becomes /etc/extra.
        if (path.front() != '/') path = parent_of(file) + "/" + path;
        out.includes.emplace_back(path, std::strstr(d, "dir") != nullptr);
      }
      return;
    }
    const std::string body(text::trim_ascii(without_comment(s)));
    if (body.empty()) return;
    if (body.rfind("Defaults", 0) == 0) return;  // settings, not grants
    try {
      auto toks = tokenize(body);
      SpecParser p(toks);
      if (p.at(Tok::word)) {
        const std::string& w = p.word();
        std::map<std::string, std::vector<std::string>>* alias = nullptr;
        // Host aliases are parsed into this local map so that their syntax is checked, then
        // dropped, since the rules carry no hosts.
        std::map<std::string, std::vector<std::string>> hosts;
        if (w == "User_Alias")
          alias = &out.user_aliases;
        else if (w == "Runas_Alias")
          alias = &out.runas_aliases;
        else if (w == "Cmnd_Alias" || w == "Cmd_Alias")
          alias = &out.cmnd_aliases;
        else if (w == "Host_Alias")
          alias = &hosts;
        if (alias) {
          p.next();
          parse_alias_line(p, *alias);
          return;
        }
      }
      parse_user_spec(p, file, line, out.rules);
    } catch (const std::exception& e) {
      error(line, std::string("syntax error: ") + e.what());
    }
  };
  each_line(text, [&](std::string_view line, std::size_t n) {
    // Errors and rules carry the number of the first physical line, also when the statement spans
    // several.
    if (logical.empty()) first_line = static_cast<std::int64_t>(n);
    // A backslash at the end continues the line (an escaped one does not).
    std::size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
    // An odd count means that the last backslash is not itself escaped: one continues the line,
    // two are a literal backslash and end it.
    if (slashes % 2 == 1) {
      logical.append(line.substr(0, line.size() - 1));
      // The space keeps the words on both sides of the join apart. It also leaves logical
      // non-empty, so first_line is not overwritten by the next line.
      logical += ' ';
      return;
    }
    logical.append(line);
    handle(logical, first_line);
    logical.clear();
  });
  // Handles a text whose last line ends in a continuation.
  if (!logical.empty()) handle(logical, first_line);
  return out;
}

// The file has no uid field; the position is the key, so the record at byte 292000 belongs to uid
// 1000. Records with a zero time, such as the holes of the sparse file, are skipped, as is an
// incomplete record at the end.
std::map<std::int64_t, std::int64_t> CheckUsersTool::_parse_lastlog(std::string_view data) {
  // struct lastlog: int32 ll_time, char ll_line[32], char ll_host[256]; the record of a uid
  // sits at uid * 292.
  constexpr std::size_t RECORD = 292;
  std::map<std::int64_t, std::int64_t> out;
  for (std::size_t off = 0; off + RECORD <= data.size(); off += RECORD) {
    std::int32_t when = 0;
    // Copied instead of cast, because the buffer promises no alignment for an integer.
    std::memcpy(&when, data.data() + off, sizeof when);
    if (when > 0) out[static_cast<std::int64_t>(off / RECORD)] = when;
  }
  return out;
}

std::map<std::string, std::int64_t> CheckUsersTool::_parse_wtmp(std::string_view data) {
  // struct utmp (384 bytes): int16 ut_type at 0, char ut_user[32] at 44, int32 tv_sec at 340.
  constexpr std::size_t RECORD = 384;
  constexpr std::int16_t USER_PROCESS = 7;
  std::map<std::string, std::int64_t> out;
  for (std::size_t off = 0; off + RECORD <= data.size(); off += RECORD) {
    std::int16_t type = 0;
    std::memcpy(&type, data.data() + off, sizeof type);
    if (type != USER_PROCESS) continue;
    const char* user = data.data() + off + 44;
    // A name that fills all 32 bytes has no terminating zero, so the length has to be bounded.
    const std::string name(user, strnlen(user, 32));
    std::int32_t sec = 0;
    std::memcpy(&sec, data.data() + off + 340, sizeof sec);
    if (name.empty() || sec <= 0) continue;
    auto& v = out[name];
    // A new entry starts at 0 and takes the larger time, so the result does not depend on the
    // order of the records.
    v = std::max<std::int64_t>(v, sec);
  }
  return out;
}

// ---- collection ----

CheckUsersTool::SudoersFile CheckUsersTool::_read_sudoers(const Host& host,
                                                          const std::string& main_file,
                                                          int max_depth) {
  using users_linux::MAX_SUDOERS_FILES, users_linux::MAX_SUDOERS_FILE;
  SudoersFile all;
  std::set<std::string> seen;
  std::size_t files = 0;
  std::function<void(const std::string&, int, bool)> read = [&](const std::string& path, int depth,
                                                                bool required) {
    // Entered before the file is opened, which is what ends an include loop. The comparison is by
    // path text.
    if (!seen.insert(path).second) {
      all.errors.push_back(
          support::error_entry(path, "included again (an include loop), not read twice"));
      return;
    }
    if (++files > MAX_SUDOERS_FILES) {
      // Reported once: a folder of thousands of files gives one error, not thousands.
      if (files == MAX_SUDOERS_FILES + 1)
        all.errors.push_back(
            support::error_entry(path, "more than " + std::to_string(MAX_SUDOERS_FILES) +
                                         " sudoers files: this one and the rest not read"));
      return;
    }
    auto f = support::read_system_file(host, path, MAX_SUDOERS_FILE);
    // A missing file is an error only when a rule file names it directly. The main file and files
    // found by listing a folder may be absent without a message.
    if (!f.ok()) {
      if (f.state != support::SystemFile::State::missing)
        all.errors.push_back(support::error_entry(path, f.error));
      else if (required)
        all.errors.push_back(support::error_entry(path, "included file not found"));
      return;
    }
    // The file's own rules are appended before its includes are followed, so the order is parent
    // first, then included files.
    auto one = _parse_sudoers(f.data, path);
    for (auto& r : one.rules) all.rules.push_back(std::move(r));
    for (auto& e : one.errors) all.errors.push_back(std::move(e));
    // Runs the same merge over the three alias maps. Items for a name seen in several files are
    // joined into one list.
    for (auto m :
         {&CheckUsersTool::SudoersFile::user_aliases, &CheckUsersTool::SudoersFile::runas_aliases,
          &CheckUsersTool::SudoersFile::cmnd_aliases})
      for (auto& [k, v] : one.*m) {
        auto& into = (all.*m)[k];
        into.insert(into.end(), v.begin(), v.end());
      }
    for (const auto& [inc, is_dir] : one.includes) {
      // The main file has depth 0, so with max_depth 1 its includes are read but theirs are
      // reported and skipped.
      if (depth >= max_depth) {
        all.errors.push_back(support::error_entry(
            inc, "includes nested deeper than " + std::to_string(max_depth) + ", not read"));
        continue;
      }
      if (!is_dir) {
        read(inc, depth + 1, true);
        continue;
      }
      std::error_code ec;
      // Only the listing uses the path below the Host's root. The names handed to read stay
      // unrooted, because read_system_file takes the Host itself.
      auto dir = walk::Dir::open(host.in_root(inc), true, ec);
      if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
          all.errors.push_back(support::error_entry(inc, file::error_text(ec)));
        continue;
      }
      auto entries = dir.list(ec);
      std::vector<std::string> names;
      for (const auto& e : entries) {
        // sudo skips names that end in "~" or hold a "." (editor backups, package leftovers).
        if (e.name.empty() || e.name.back() == '~' || e.name.find('.') != std::string::npos)
          continue;
        if (e.kind == walk::Kind::directory) continue;
        names.push_back(e.name);
      }
      // Sorted so that rules and errors come out in the same order on every run, whatever order
      // the folder lists its names in.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) read(inc + (inc.back() == '/' ? "" : "/") + n, depth + 1, false);
    }
  };
  read(main_file, 0, false);
  return all;
}

// The order of the steps matters: accounts and groups must be complete before the indexes and the
// reason lists are built on them, and all sudoers files must be read before aliases are expanded.
json CheckUsersTool::_collect_linux(const Host& host) {
  using users_linux::MAX_ACCOUNT_FILE, users_linux::MAX_NSS_ENTRIES, users_linux::MAX_LOGIN_FILE,
      users_linux::each_line, users_linux::number, users_linux::ADMIN_GROUPS, users_linux::t,
      users_linux::day_text, users_linux::login_shell;
  json errors = json::array();
  // Returns none on failure and records the reason, except where failure is normal: a file that
  // does not exist, or a shadow file that the process may not read.
  auto read = [&](const std::string& path, std::size_t cap) -> std::optional<std::string> {
    auto f = support::read_system_file(host, path, cap);
    if (f.ok()) return std::move(f.data);
    if (f.state != support::SystemFile::State::missing &&
        !(f.state == support::SystemFile::State::denied && path == "/etc/shadow"))
      errors.push_back(support::error_entry(path, f.error));
    return std::nullopt;
  };

  std::vector<PasswdEntry> accounts;
  std::vector<GroupEntry> groups;
  if (auto s = read("/etc/passwd", MAX_ACCOUNT_FILE)) accounts = _parse_passwd(*s);
  if (auto s = read("/etc/group", MAX_ACCOUNT_FILE)) groups = _parse_group(*s);
  // On the real root the name service adds what the files do not hold (directory users,
  // systemd's dynamic users); a name in both is the file's entry.
  if (host.fs_root.empty() || host.fs_root == "/") {
    std::set<std::string> names;
    for (const auto& a : accounts) names.insert(a.name);
    for (auto& u : name_service::users(MAX_NSS_ENTRIES)) {
      // The insert both tests and records the name, so a duplicate within the name service's own
      // answer is dropped as well.
      if (u.name.empty() || !names.insert(u.name).second) continue;
      PasswdEntry e;
      e.name = std::move(u.name);
      e.uid = u.uid;
      e.gid = u.gid;
      e.gecos = std::move(u.gecos);
      e.home = std::move(u.home);
      e.shell = std::move(u.shell);
      e.source = "nss";
      accounts.push_back(std::move(e));
    }
    std::set<std::string> group_names;
    for (const auto& g : groups) group_names.insert(g.name);
    for (auto& g : name_service::groups(MAX_NSS_ENTRIES)) {
      if (g.name.empty() || !group_names.insert(g.name).second) continue;
      groups.push_back(GroupEntry{std::move(g.name), g.gid, std::move(g.members)});
    }
  }

  // Stays empty when the file could not be read. Every account then reports the password state
  // "unknown" and counts as enabled.
  std::optional<std::map<std::string, ShadowEntry>> shadow;
  if (auto s = read("/etc/shadow", MAX_ACCOUNT_FILE)) shadow = _parse_shadow(*s);

  std::int64_t uid_min = 1000;
  if (auto s = read("/etc/login.defs", 1u << 20)) {
    each_line(*s, [&](std::string_view line, std::size_t) {
      line = text::trim_ascii(line);
      // SYS_UID_MIN and commented lines do not start with this text and are passed over. "UID_MIN
      // 500" leaves "500" after the seven characters are cut and blanks trimmed; a value that is
      // not a number keeps the earlier one.
      if (line.rfind("UID_MIN", 0) != 0) return;
      if (auto n = number(text::trim_ascii(line.substr(7)))) uid_min = *n;
    });
  }

  std::map<std::int64_t, std::int64_t> lastlog;
  std::map<std::string, std::int64_t> wtmp;
  if (auto s = read("/var/log/lastlog", MAX_LOGIN_FILE)) lastlog = _parse_lastlog(*s);
  if (auto s = read("/var/log/wtmp", MAX_LOGIN_FILE)) wtmp = _parse_wtmp(*s);

  // Group membership: the members listed, and the accounts whose primary group it is.
  std::map<std::string, const GroupEntry*> group_by_name;
  // Both indexes point into groups, so that vector must not grow or be reordered from here on. For
  // a repeated name or gid the first entry stays.
  std::map<std::int64_t, const GroupEntry*> group_by_gid;
  for (const auto& g : groups) {
    group_by_name.emplace(g.name, &g);
    if (g.gid) group_by_gid.emplace(*g.gid, &g);
  }
  auto in_group = [&](const PasswdEntry& a, const GroupEntry& g) {
    if (a.gid && g.gid && *a.gid == *g.gid) return true;
    return std::find(g.members.begin(), g.members.end(), a.name) != g.members.end();
  };

  // via[i] belongs to accounts[i], so accounts must keep its size and order from here on.
  std::vector<std::vector<std::string>> via(accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    // The number decides, not the name: a second account with uid 0 is an administrator too.
    if (accounts[i].uid && *accounts[i].uid == 0) via[i].push_back("uid 0");
    for (const char* name : ADMIN_GROUPS) {
      auto it = group_by_name.find(name);
      if (it != group_by_name.end() && in_group(accounts[i], *it->second))
        via[i].push_back(std::string("group ") + name);
    }
  }

  // sudoers: every rule whose command is ALL, run as root.
  SudoersFile sudoers = _read_sudoers(host, "/etc/sudoers");
  for (auto& e : sudoers.errors) errors.push_back(std::move(e));
  // An alias expanded into plain items, negation carried through; bounded against loops.
  std::function<void(const std::map<std::string, std::vector<std::string>>&, const std::string&,
                     bool, int, std::vector<std::pair<bool, std::string>>&)>
      expand = [&](const auto& aliases, const std::string& item, bool negated, int depth,
                   std::vector<std::pair<bool, std::string>>& out) {
        // With A = !ALL, the item "!A" turns negated on, and the inner "!ALL" turns it off again,
        // so the output is a plain ALL.
        std::string name = item;
        while (!name.empty() && name.front() == '!') {
          negated = !negated;
          name.erase(0, 1);
        }
        auto it = aliases.find(name);
        // A name that is no alias is a final item. The depth limit returns the name itself, which
        // ends an alias that refers to itself.
        if (it == aliases.end() || depth > 16) {
          out.emplace_back(negated, name);
          return;
        }
        for (const auto& sub : it->second) expand(aliases, sub, negated, depth + 1, out);
      };
  auto command_is_all = [&](const SudoRule& r) {
    std::vector<std::pair<bool, std::string>> items;
    expand(sudoers.cmnd_aliases, (r.negated ? "!" : "") + r.command, false, 0, items);
    // The last ALL in the expanded list decides, so "ALL, !ALL" within an alias yields no grant.
    // Items for single commands have no effect.
    bool all = false;
    for (const auto& [neg, c] : items)
      if (c == "ALL") all = !neg;
    return all;
  };
  auto runs_as_root = [&](const SudoRule& r) {
    // A rule without a run-as part runs as root. A part with only a group holds an empty list,
    // finds no match below and yields false.
    if (!r.runas) return true;
    std::vector<std::pair<bool, std::string>> items;
    for (const auto& u : *r.runas) expand(sudoers.runas_aliases, u, false, 0, items);
    bool root = false;
    for (const auto& [neg, u] : items)
      if (u == "ALL" || u == "root" || u == "#0") root = !neg;
    return root;
  };
  auto item_matches = [&](const std::string& item, const PasswdEntry& a) {
    if (item == "ALL" || item == a.name) return true;
    // "#1000" matches by uid. Text after the mark that is no number gives none, which cannot equal
    // a known uid.
    if (item.size() > 1 && item[0] == '#') return a.uid && number(item.substr(1)) == a.uid;
    if (item.size() > 2 && item[0] == '%' && item[1] == '#') {
      auto gid = number(item.substr(2));
      auto it = gid ? group_by_gid.find(*gid) : group_by_gid.end();
      // The gid is compared directly as well, so an account matches through its primary group even
      // if no group entry has that gid.
      return (a.gid && gid == a.gid) || (it != group_by_gid.end() && in_group(a, *it->second));
    }
    // "%wheel" matches members of that group. Items starting with "%:" are not looked up and match
    // no account here.
    if (item.size() > 1 && item[0] == '%' && item[1] != ':') {
      auto it = group_by_name.find(item.substr(1));
      return it != group_by_name.end() && in_group(a, *it->second);
    }
    return false;
  };
  std::set<std::string> local_names;
  for (const auto& a : accounts) local_names.insert(a.name);
  std::set<std::string> admin_names;
  for (const auto& r : sudoers.rules) {
    // Only rules for all commands as root count, so a grant of single commands does not make an
    // administrator.
    if (!command_is_all(r) || !runs_as_root(r)) continue;
    std::vector<std::pair<bool, std::string>> items;
    for (const auto& u : r.users) expand(sudoers.user_aliases, u, false, 0, items);
    const std::string where = "sudoers " + r.file + ":" + std::to_string(r.line);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      // For "ALL, !bob" the account bob is first granted, then refused by the second item, while
      // all others stay granted.
      bool granted = false;  // the last item that matches decides
      for (const auto& [neg, item] : items)
        if (item_matches(item, accounts[i])) granted = !neg;
      if (granted) via[i].push_back(where);
    }
    // A user named in a grant that no local database lists (a directory account, say).
    for (const auto& [neg, item] : items)
      if (!neg && !item.empty() && item != "ALL" && item[0] != '%' && item[0] != '#' &&
          item[0] != '+' && !local_names.count(item))
        admin_names.insert(t(item));
  }

  // Taken from the Host's clock, so the expiry test follows that clock and not the system's
  // directly.
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(host.clock->now().time_since_epoch())
          .count();
  json users = json::array();
  std::int64_t active = 0;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const auto& a = accounts[i];
    std::string password = "unknown", password_last_set = "Never";
    bool enabled = true;
    if (shadow) {
      // An account without a shadow entry, such as one from the name service, keeps "unknown" and
      // stays enabled.
      auto it = shadow->find(a.name);
      if (it != shadow->end()) {
        password = it->second.state;
        if (password == "locked") enabled = false;
        // Expiry takes effect at the start of the stored day in UTC: day 20000 is second
        // 1728000000, and from that second on the account is disabled.
        if (it->second.expire_days && *it->second.expire_days * 86400 <= now_s) enabled = false;
        // A stored day of 0 is no real date, so the text remains "Never".
        if (it->second.last_change_days && *it->second.last_change_days > 0)
          password_last_set = day_text(*it->second.last_change_days);
      }
    }
    std::int64_t last = 0;
    if (a.uid) {
      auto it = lastlog.find(*a.uid);
      if (it != lastlog.end()) last = it->second;
    }
    // lastlog is keyed by uid and wtmp by name. Either may lack the account, so the later of the
    // two is used, and 0 stands for no login found.
    if (auto it = wtmp.find(a.name); it != wtmp.end()) last = std::max(last, it->second);
    const bool is_admin = !via[i].empty();
    if (is_admin) admin_names.insert(t(a.name));
    if (enabled) ++active;
    // The gecos field's first part is the full name.
    const std::string real_name = a.gecos.substr(0, a.gecos.find(','));
    json u = json::object();
    u["name"] = t(a.name);
    u["uid"] = a.uid ? json(*a.uid) : json(nullptr);
    u["real_name"] = t(real_name);
    u["home"] = t(a.home);
    u["shell"] = t(a.shell);
    u["is_admin"] = is_admin;
    u["enabled"] = enabled;
    u["gid"] = a.gid ? json(*a.gid) : json(nullptr);
    u["password"] = password;
    u["password_last_set"] = password_last_set;
    u["last_logon"] = last > 0 ? support::local_time_text(last, "%Y-%m-%d %H:%M:%S") : "Never";
    // An account without a readable uid is not called a system account.
    u["system_account"] = a.uid.has_value() && *a.uid < uid_min;
    u["login_shell"] = login_shell(a.shell);
    json reasons = json::array();
    for (const auto& v : via[i]) reasons.push_back(t(v));
    u["admin_via"] = std::move(reasons);
    u["source"] = a.source;
    users.push_back(std::move(u));
  }

  json result = json::object();
  result["total_users"] = static_cast<std::int64_t>(users.size());
  result["active_users"] = active;
  // The set makes the names sorted and unique. It can hold names that are not in "users", namely
  // those found only in a sudoers grant.
  result["admin_users"] = json(std::vector<std::string>(admin_names.begin(), admin_names.end()));
  result["users"] = std::move(users);
  result["errors"] = std::move(errors);
  return result;
}

}  // namespace velarix::tools
