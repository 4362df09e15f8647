#include "velarix_agent/platform/command_line.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "velarix_agent/platform/process.hpp"

namespace velarix {
namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = ascii_upper(c);
  return u;
}

// The name of an entry: up to the first '=' after the first character ("=C:=C:\\dir" is the
// variable "=C:").
std::string_view entry_name(std::string_view entry) {
  const auto eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// cmd.exe started with a switch that takes the rest of the line as its command text
// ("/c" or "/k", after other switches only) and one argument after it: the index of that
// argument, or 0.
std::size_t cmd_command_text(const std::vector<std::string>& argv) {
  if (argv.size() < 3) return 0;
  std::string_view name(argv[0]);
  const auto slash = name.find_last_of("\\/");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string program = upper(name);
  if (program != "CMD" && program != "CMD.EXE") return 0;
  for (std::size_t k = 1; k + 1 < argv.size(); ++k) {
    const std::string sw = upper(argv[k]);
    if (sw.size() < 2 || sw[0] != '/' || sw.find_first_of(" \t\"") != std::string::npos) return 0;
    if (sw == "/C" || sw == "/K") return k + 2 == argv.size() ? k + 1 : 0;
  }
  return 0;
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  const std::size_t command_text = cmd_command_text(argv);
  for (std::size_t k = 0; k < argv.size(); ++k) {
    const std::string& arg = argv[k];
    if (k != 0 && k == command_text) {
      // cmd.exe reads its command text by its own rules, not the C runtime's: backslashes
      // escape nothing there. Between one pair of quotes, which cmd.exe removes, the text
      // arrives as it is, its own quotes included.
      line += " \"" + arg + '"';
      continue;
    }
    if (k == 0) {
      if (arg.find('"') != std::string::npos)
        throw std::invalid_argument("a program name cannot hold a quote on Windows");
      if (!arg.empty() && arg.find_first_of(" \t") == std::string::npos) {
        line += arg;
      } else {
        line += '"' + arg + '"';
      }
      continue;
    }
    line.push_back(' ');
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    line.append(backslashes * 2, '\\');  // before the closing quote
    line.push_back('"');
  }
  return line;
}

bool same_windows_variable(const std::string& a, const std::string& b) {
  return a.size() == b.size() && upper(a) == upper(b);
}

std::vector<std::string> windows_child_environment(
    const std::vector<std::string>& inherited,
    const std::optional<std::map<std::string, std::string>>& replace,
    const std::map<std::string, std::string>& extra) {
  // Keyed by the upper-case name: one entry per name whatever its case; a later entry of the
  // same name replaces an earlier one (the name keeps the case it was given in).
  std::map<std::string, std::string> by_name;
  const std::string token = upper(AGENT_TOKEN_VARIABLE);
  auto put = [&](std::string_view name, std::string entry) {
    if (name.empty()) return;
    std::string key = upper(name);
    if (key == token) return;
    by_name[std::move(key)] = std::move(entry);
  };
  if (replace) {
    for (const auto& [k, v] : *replace) put(k, k + "=" + v);
  } else {
    for (const auto& e : inherited) put(entry_name(e), e);
  }
  for (const auto& [k, v] : extra) put(k, k + "=" + v);
  std::vector<std::string> env;
  env.reserve(by_name.size());
  for (auto& [key, entry] : by_name) env.push_back(std::move(entry));
  return env;
}

}  // namespace velarix
