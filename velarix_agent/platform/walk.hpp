#pragma once
// Directory access relative to an open directory, and a top-down tree walk built on it.
// Nothing here follows a symbolic link below the folder it was opened on: sub-folders are
// opened without following links, entries are examined without following them unless asked,
// and deletion works on names inside an open folder, so a link or a rename planted in a
// shared folder (a temporary folder, say) cannot redirect the work outside the tree.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velarix_agent/platform/file.hpp"

namespace velarix::walk {

enum class Kind { file, directory, symlink, other };

// What a status query reports.
struct Status {
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  double mtime = 0.0;  // seconds since the epoch
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// One name inside a folder, with its kind as the listing reports it (a link is a symlink,
// never what it points to).
struct Entry {
  std::string name;
  Kind kind = Kind::other;
};

// An open folder.
class Dir {
 public:
  Dir() = default;
  // Opens `path` as a folder; a link as the last component is followed only when asked.
  static Dir open(const std::filesystem::path& path, bool follow_link, std::error_code& ec);
  // Opens the sub-folder `name`; a link or a non-folder is refused (ENOTDIR / ELOOP).
  Dir open_child(std::string_view name, std::error_code& ec) const;

  bool valid() const { return fd_.valid(); }
  // The folder's own status.
  std::optional<Status> status(std::error_code& ec) const;
  // All entries except "." and "..", in the order the folder lists them.
  std::vector<Entry> list(std::error_code& ec) const;
  // Status of the entry `name`, following a link only when asked.
  std::optional<Status> stat(std::string_view name, bool follow_link, std::error_code& ec) const;
  // The target text of the link `name`, as stored (not resolved); nullopt with `ec` when
  // it is not a link or cannot be read (Windows: not supported).
  std::optional<std::string> read_link(std::string_view name, std::error_code& ec) const;
  // Removes the non-folder `name` (a link itself, never its target).
  std::error_code unlink(std::string_view name) const;
  // Removes the sub-folder `name` and everything below it that can be removed, ignoring
  // failures. Links are removed as links; folders on another device (mount points) are not
  // entered; at most `max_depth` levels are entered (what lies deeper stays).
  void remove_tree(std::string_view name, std::uint64_t device, int max_depth = 256) const;

 private:
  explicit Dir(file::Descriptor fd) : fd_(std::move(fd)) {}
  file::Descriptor fd_;
};

// What the visitor of a walk answers for one folder.
enum class Next { descend, stop };

struct WalkOptions {
  // Follow a link given as the start folder itself (as listing a folder by its name does).
  bool follow_start_link = true;
  // Do not enter folders on another device than the start folder.
  bool same_device = false;
};

// Walks the tree below `start` top-down, depth first, in listing order. For each folder the
// visitor receives its path, the open folder and its entries; it may erase sub-folder
// entries to keep the walk out of them and answer stop to end the walk. Only entries of kind
// directory are entered (links never). Folders that cannot be opened or listed are passed
// over silently; the start folder's own failure is returned.
using Visitor =
    std::function<Next(const std::string& path, const Dir& dir, std::vector<Entry>& entries)>;
std::error_code walk_tree(const std::filesystem::path& start, const WalkOptions& options,
                          const Visitor& visit);

// The UTF-8 text of a path as the walk reports it.
std::string path_text(const std::filesystem::path& path);

// Joins a folder path and an entry name with "/" ("\" on Windows), never doubled.
std::string join(const std::string& dir, std::string_view name);

}  // namespace velarix::walk
