#pragma once
// How text that comes from outside (the server, a child process, a file) is written into a
// log line: control characters are escaped so a value can neither forge a line nor reach a
// terminal as an escape sequence.
#include <string>
#include <string_view>

namespace velarix {

// "\n", "\r" and "\t" as those two-character escapes; every other C0 control, DEL, the C1
// controls (U+0080..U+009F) and bytes that are not UTF-8 as "\xNN" (lower-case hex). All
// other characters, backslash included, stay as they are.
std::string log_safe(std::string_view text);

}  // namespace velarix
