#pragma once
// check_file_integrity: metadata and SHA-256 digests of critical files (or given ones),
// compared with a caller's baseline, and optionally the files of one tree modified lately.
// On Linux the system files are also checked against the digests dpkg recorded for them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

extern const std::vector<std::string> WINDOWS_TARGETS;
extern const std::vector<std::string> MACOS_TARGETS;
// The Linux list; an entry ending in "/" stands for the files directly inside that folder.
extern const std::vector<std::string> LINUX_TARGETS;
// The dynamic loaders of the architectures; the list holds those present (else the first).
extern const std::vector<std::string> LINUX_LOADERS;
// The folders whose recent changes a Linux run reports when no scan_directory is given.
extern const std::vector<std::string> LINUX_RECENT_DIRS;
// Files larger than this are not hashed; a file of exactly this size is.
inline constexpr std::uint64_t MAX_HASH_SIZE = 52428800;

// What the package database records for one installed file.
struct PackageDigest {
  std::string package;  // as dpkg names it ("coreutils", "libc6:amd64")
  std::string md5;      // lower-case hex
};

// One line of a dpkg .md5sums file ("<32 hex>  <path without the leading />"): the digest
// (lower case) and the path with its leading "/"; nullopt for anything else.
std::optional<std::pair<std::string, std::string>> parse_md5sums_line(std::string_view line);

// The recorded digests of `wanted` (absolute system paths) from the .md5sums files of the
// folder `info_dir` (/var/lib/dpkg/info below the root). `merged_usr`: /bin, /sbin and /lib
// are links into /usr, so "/usr/bin/ls" is also found as "bin/ls" and the other way round.
// Files that cannot be read or are over 64 MiB are passed over. Blocking.
std::map<std::string, PackageDigest> package_digests(const std::string& info_dir,
                                                     const std::vector<std::string>& wanted,
                                                     bool merged_usr);

class CheckFileIntegrityTool : public BaseTool {
 public:
  // Windows and macOS: the files hashed one by one, the folder scanned.
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);
  // Linux: the files judged against the package database as well.
  boost::asio::awaitable<json> on_linux(ToolContext ctx, json params);

  // The critical files of the system; empty for other systems.
  static std::vector<std::string> _default_targets(Os os);
  // Lower-case hex SHA-256 of a regular file of at most `max_size` bytes, read in 64 KiB
  // chunks; nullopt when it cannot be read, is not a regular file or turns out larger.
  static std::optional<std::string> _hash_file(const std::string& path,
                                               std::uint64_t max_size = MAX_HASH_SIZE);
  // The lower-case hex digests of `algorithms` ("sha256", "md5") over one read of the file,
  // with the limits of _hash_file; nullopt when it cannot be read.
  static std::optional<std::vector<std::string>> _hash_file_digests(
      const std::string& path, const std::vector<std::string>& algorithms,
      std::uint64_t max_size = MAX_HASH_SIZE);
  // "ok" or "TAMPERED" for a computed `hash` of `path` against the baseline.
  static std::string _baseline_status(const json& baseline, const std::string& path,
                                      const std::optional<std::string>& hash);
  // The metadata part of a file result.
  static json _get_file_info(const std::string& path);
  // The file results for `paths` in order (blocking).
  static json _scan_files(const std::vector<std::string>& paths, bool compute_hashes,
                          const json& baseline);
  // Files below `directory` modified at or after `cutoff` (seconds since the epoch), newest
  // first, at most 100 (blocking).
  static json _scan_dir(const std::string& directory, double cutoff);
  // The answer: the counts of the results' states, then the results and the recent files.
  static json _summary(json results, bool compute_hashes, bool baseline_used, json recent);
  // The same over several start folders that share the limits; a start folder that is the
  // same folder as an earlier one (a link such as /bin -> usr/bin) is walked once.
  static json _scan_dirs(const std::vector<std::string>& directories, double cutoff);

  // Linux (linux.cpp): the default list resolved below the Host's root (folder entries
  // expanded to their files, sorted by name; the loaders present).
  static std::vector<std::string> _linux_targets(const Host& host);
  // The whole Linux run (blocking): file results, package digests, recent files. `paths`
  // and `scan_directory` are system paths, read below the Host's root.
  static json _execute_linux(const Host& host, const std::vector<std::string>& paths,
                             bool compute_hashes, const json& baseline,
                             const std::optional<std::string>& scan_directory, double cutoff);
};

extern const ToolDeclaration CHECK_FILE_INTEGRITY_TOOL;

}  // namespace velarix::tools
