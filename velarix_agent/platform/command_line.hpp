#pragma once
// The pure rules of starting a program on Windows: the command line that hands the program
// exactly its argument vector, and the environment block a child gets. Portable, so the rules
// are tested on every system.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velarix {

// The Windows command line that hands a program exactly `argv`, by the rules the C runtime
// and CommandLineToArgvW use to split it (UTF-8 in, UTF-8 out; the caller converts).
// - argv[0], the program name, is read up to the next blank, or between quotes with
//   backslashes taken as they are: it is quoted when it holds a blank or is empty, and a
//   name holding a quote cannot be passed (std::invalid_argument).
// - Every other argument holding a blank, a tab, a line end, a quote or nothing is quoted;
//   backslashes before a quote (or before the closing quote) are doubled and quotes are
//   escaped, other backslashes stay as they are.
// - cmd.exe reads the text after its "/c" (or "/k") switch by rules of its own, in which a
//   backslash escapes nothing: when one argument follows that switch (after other
//   switches only), it is written as it is between quotes, which cmd.exe removes, so a
//   command such as dir "C:\Program Files" reaches cmd.exe unchanged.
// A script given as one argument arrives as one argument, whatever it holds.
std::string windows_command_line(const std::vector<std::string>& argv);

// Whether two environment variable names are the same name on Windows (ASCII letters
// compared without case).
bool same_windows_variable(const std::string& a, const std::string& b);

// The entries ("NAME=value") of a Windows child's environment: `inherited` (the parent's
// entries, including the "=C:=..." drive entries) or, when given, `replace`, then `extra`
// added or replacing entries of the same name in any case. The agent's credential
// (VX_AGENT_TOKEN, in any case) is never among them. Sorted by name without case, as
// Windows keeps an environment block.
std::vector<std::string> windows_child_environment(
    const std::vector<std::string>& inherited,
    const std::optional<std::map<std::string, std::string>>& replace,
    const std::map<std::string, std::string>& extra);

}  // namespace velarix
