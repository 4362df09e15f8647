#pragma once
// check_file_integrity: metadata and SHA-256 digests of critical files (or given ones),
// compared with a caller's baseline, and optionally the files of one tree modified lately.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

extern const std::vector<std::string> WINDOWS_TARGETS;
extern const std::vector<std::string> MACOS_TARGETS;
// Files larger than this are not hashed; a file of exactly this size is.
inline constexpr std::uint64_t MAX_HASH_SIZE = 52428800;

class CheckFileIntegrityTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) override;

  // The critical files of the OS name; empty for other OS names.
  static std::vector<std::string> _default_targets(const std::string& os_name);
  // Lower-case hex SHA-256 of a regular file of at most `max_size` bytes, read in 64 KiB
  // chunks; nullopt when it cannot be read, is not a regular file or turns out larger.
  static std::optional<std::string> _hash_file(const std::string& path,
                                               std::uint64_t max_size = MAX_HASH_SIZE);
  // The metadata part of a file result.
  static json _get_file_info(const std::string& path);
  // The file results for `paths` in order (blocking).
  static json _scan_files(const std::vector<std::string>& paths, bool compute_hashes,
                          const json& baseline);
  // Files below `directory` modified at or after `cutoff` (seconds since the epoch), newest
  // first, at most 100 (blocking).
  static json _scan_dir(const std::string& directory, double cutoff);
};

extern const ToolDeclaration CHECK_FILE_INTEGRITY_TOOL;

}  // namespace velarix::tools
