#pragma once
// What the tools share when they start a program: the blocking child run and the small
// rules over the records and lines a child writes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/json.hpp"
#include "velarix_agent/platform/process.hpp"

namespace velarix {
class Host;
}

namespace velarix::tools::support {

// A blocking child run (call on a worker thread): argv without a shell, NO_WINDOW on
// Windows, output decoded as text, `timeout_seconds` at most; `input` becomes the child's
// standard input.
TextRunResult run_child(const Host& host, const std::vector<std::string>& argv, int timeout_seconds,
                        std::optional<std::string> input = std::nullopt);

// The same run for output that is not always UTF-8 (rule comments, package descriptions,
// vendor names): every undecodable byte sequence becomes U+FFFD instead of failing the run.
TextRunResult run_child_lossy(const Host& host, const std::vector<std::string>& argv,
                              int timeout_seconds);

// "powershell" with "-Command" (and "-NoProfile" first when asked) and the script.
std::vector<std::string> powershell_argv(const std::string& script, bool no_profile);

// The output split at every line feed (a last empty piece after a final line feed is kept
// out).
std::vector<std::string> lines_of(std::string_view text);

// A record's member, or "" when absent (a present value, null included, unchanged).
json member_or_empty(const json& record, const char* key);

// The member as a string when it is one, else "".
std::string string_member(const json& record, const char* key);

// Whether `filter` (already lower-cased; empty: no filter) occurs in the lower-cased name.
bool name_passes(const std::string& name, const std::string& filter);

// Every element must be an object; otherwise std::runtime_error with this text.
void require_objects(const std::vector<json>& records);

}  // namespace velarix::tools::support
