#pragma once
// Reading a Linux system's files below the Host's file-system root (host.in_root): files
// and folders are named by their path on that system ("/etc/crontab"), links are resolved
// below the root, and a file reached from a home folder is read only when the home's user
// owns it or every account may read it (the agent runs as root: a user's link must not make
// it report a file only root may read, /etc/shadow say, as that user's start-up file).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/json.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix {
class Host;
}

namespace velarix::tools::linux_files {

// A file beyond this is skipped with an error entry.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t(1) << 20;

struct Account {
  std::string name;
  unsigned uid = 0;
  std::string home;
};

// The entries of a passwd(5) text that name a home folder.
std::vector<Account> parse_passwd(std::string_view text);

// The accounts whose home folders are read: every account of <root>/etc/passwd when the
// agent runs as root, only its own otherwise; each home folder once (its first account).
std::vector<Account> home_accounts(const Host& host);

// `sys_path` with its final links resolved below the root (at most 8 of them); the path
// as it stands where it is no link or cannot be read.
std::string resolve_links(const Host& host, const std::string& sys_path);

struct FileText {
  bool ok = false;
  std::string text;   // UTF-8, undecodable bytes replaced
  std::string error;  // why it was not read; "" when it does not exist
};

// The content of a regular file (links resolved below the root). With `owner`, a file that
// another account owns is refused unless it is readable by all.
FileText read_text(const Host& host, const std::string& sys_path,
                   std::optional<unsigned> owner = std::nullopt);

struct Listing {
  bool exists = false;
  std::vector<walk::Entry> entries;  // sorted by name
  std::string error;                 // a folder that exists but could not be listed
};
Listing list_dir(const Host& host, const std::string& sys_path);

// Whether the entry of a listing is (or links to) a regular file / a folder.
bool is_file_entry(const Host& host, const std::string& dir, const walk::Entry& entry);

std::string join(const std::string& dir, std::string_view name);

// {"error": "Failed to read <path>: <reason>"}
json error_entry(const std::string& sys_path, const std::string& reason);

// The lines that carry something: trimmed, neither empty nor comments ("#"), with their
// line numbers (from 1). A line ending in "\" goes on in the next one (`continuation`).
struct NumberedLine {
  int number = 0;
  std::string text;
};
std::vector<NumberedLine> content_lines(std::string_view text, bool continuation = false);

// Whether a shell line runs something: not a control word alone ("fi", "done", "}", ...),
// not a plain assignment or export whose value runs nothing.
bool runs_command(const std::string& line);

// Whether a line is a variable assignment (NAME=value) as cron files and anacrontab have.
bool is_assignment(const std::string& line);

// "<path>:<line>"
std::string at_line(const std::string& sys_path, int line);

}  // namespace velarix::tools::linux_files
