#pragma once
// Directory access relative to an open directory, and a top-down tree walk built on it.
// Nothing here follows a symbolic link below the folder it was opened on: sub-folders are
// opened without following links, entries are examined without following them unless asked,
// and deletion works on names inside an open folder, so a link or a rename planted in a
// shared folder (a temporary folder, say) cannot redirect the work outside the tree.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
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
  // Opens the sub-folder `name`; a link or a non-folder is refused (ENOTDIR / ELOOP). With
  // `cross_mounts` false a mount point (a bind mount of the same volume included) is refused
  // with EXDEV, found without entering the mounted file system (Linux: openat2 with
  // RESOLVE_NO_XDEV; where the kernel lacks it, the mount ID compared after the open).
  Dir open_child(std::string_view name, std::error_code& ec, bool cross_mounts = true) const;
  // Opens the folder's parent (".."). The caller compares its identity with what it expects:
  // a folder moved meanwhile has another parent.
  Dir open_parent(std::error_code& ec) const;

  bool valid() const { return fd_.valid(); }
  const file::Descriptor& descriptor() const { return fd_; }
  // The folder's own status.
  std::optional<Status> status(std::error_code& ec) const;
  // All entries except "." and "..", in the order the folder lists them.
  std::vector<Entry> list(std::error_code& ec) const;
  // Status of the entry `name`, following a link only when asked.
  std::optional<Status> stat(std::string_view name, bool follow_link, std::error_code& ec) const;
  // The owner of the entry `name` (not following a link); nullopt where owners are not uids.
  std::optional<std::uint32_t> owner(std::string_view name, std::error_code& ec) const;
  // The target text of the link `name`, as stored (not resolved); nullopt with `ec` when
  // it is not a link or cannot be read (Windows: not supported).
  std::optional<std::string> read_link(std::string_view name, std::error_code& ec) const;
  // Removes the non-folder `name` (a link itself, never its target).
  std::error_code unlink(std::string_view name) const;
  // Removes the empty sub-folder `name` (never through a link).
  std::error_code remove_dir(std::string_view name) const;
  // Removes the sub-folder `name` and everything below it that can be removed, ignoring
  // failures, in time linear in the size of the tree and with a bounded number of open
  // folders. Links are removed as links; mount points and folders on another device are not
  // entered; at most `max_depth` levels are entered (what lies deeper stays).
  void remove_tree(std::string_view name, std::uint64_t device,
                   int max_depth = std::numeric_limits<int>::max()) const;

  // File actions inside this folder. Names are single components; nothing here follows a
  // link as the last component.
  // Opens the file `name` for reading without blocking (a FIFO is not waited on).
  file::Descriptor open_file(std::string_view name, std::error_code& ec) const;
  // Creates the file `name`, which must not exist yet (EEXIST), open for writing.
  file::Descriptor create_file(std::string_view name, unsigned mode, std::error_code& ec) const;
  // Renames `name` to `to_name` in the folder `to` only when nothing exists there (EEXIST);
  // EXDEV when the two folders lie on different volumes.
  std::error_code rename_to(std::string_view name, const Dir& to, std::string_view to_name) const;
  // Copies the content of the open `source` (from its start) into the new file `name` with
  // `source`'s permission bits, owner where it may be set, and modification time, flushed to
  // disk. The copy is made where no name shows it (Linux: an unnamed file given its name at
  // the end) so that a failure, or a process ended during the copy, leaves nothing at `name`.
  // A copy under way when the agent stops (kill_all_children()) ends with ECANCELED: nobody
  // would hear of a quarantine finished after the stop.
  std::error_code copy_in(const file::Descriptor& source, std::string_view name) const;
  // The same copy made in advance with no name at all (Linux: O_TMPFILE), to be given one by
  // link_unnamed; an invalid descriptor with ENOTSUP (function_not_supported) where the file
  // system or the system cannot (then copy_in is the way).
  file::Descriptor copy_unnamed(const file::Descriptor& source, std::error_code& ec) const;
  // Gives the unnamed copy the name `name` in this folder (EEXIST when it is taken).
  std::error_code link_unnamed(const file::Descriptor& copy, std::string_view name) const;
  // The longest name (in bytes) this folder's file system takes.
  std::size_t name_max() const;
  // The full path the system gives this folder now ("" when it cannot tell).
  std::string real_path() const;

 private:
  friend struct AnchoredPath open_anchored(const std::string& path, std::error_code& ec);
  explicit Dir(file::Descriptor fd) : fd_(std::move(fd)) {}
  file::Descriptor fd_;
};

// A folder that holds a file named by a caller, opened once so that every later step acts on
// what was checked.
struct AnchoredPath {
  Dir parent;                 // the folder holding the last component
  std::string name;           // the last component (never followed here)
  std::string real_location;  // where the file is, links resolved ("" when unknown)
  // Owners of the links that the path passed through, other than root (the caller decides
  // whether the file's owner vouches for them).
  std::vector<std::uint32_t> link_owners;
};

// Opens the parent folder of `path` one component at a time without following any link
// blindly: a link on the way is read where it lies (its owner noted) and its target
// resolved the same way, at most 40 of them. `path` is absolute or relative to the working
// folder; "." and ".." components are resolved as the system would. Fails with ENOENT,
// ENOTDIR, ELOOP, EACCES and the like; EINVAL for a path without a last component.
AnchoredPath open_anchored(const std::string& path, std::error_code& ec);

// What the walk could not enter or list.
struct WalkFailure {
  std::string path;
  std::error_code error;
};

// A folder that was moved while the walk had it closed (it is not entered again).
std::error_code tree_changed_error();

// What the visitor of a walk answers for one folder.
enum class Next { descend, stop };

struct WalkOptions {
  // Follow a link given as the start folder itself (as listing a folder by its name does).
  bool follow_start_link = true;
  // Do not enter another mount (a bind mount included) or device than the start folder's.
  bool same_device = false;
  // When set, receives the folders that could not be opened or listed (a folder that
  // vanished, a link or a mount point is not a failure: they are passed over by design).
  std::vector<WalkFailure>* failures = nullptr;
};

// Walks the tree below `start` top-down, depth first, in listing order. For each folder the
// visitor receives its path, the open folder and its entries; it may erase sub-folder
// entries to keep the walk out of them and answer stop to end the walk. Only entries of kind
// directory are entered (links never). At most MAX_OPEN_FOLDERS folders are open at a time,
// whatever the depth: deeper folders are closed and opened again through ".." (their
// identity checked) on the way back. The start folder's own failure is returned.
using Visitor =
    std::function<Next(const std::string& path, const Dir& dir, std::vector<Entry>& entries)>;
std::error_code walk_tree(const std::filesystem::path& start, const WalkOptions& options,
                          const Visitor& visit);

inline constexpr std::size_t MAX_OPEN_FOLDERS = 32;

// The entries of the folder `path` (a final link followed), as Dir::list gives them.
std::vector<Entry> list_folder(const std::filesystem::path& path, std::error_code& ec);

// The UTF-8 text of a path as the walk reports it.
std::string path_text(const std::filesystem::path& path);

// `path` in the form whose string() is its UTF-8 text on every system (Windows: built from
// the wide name), for the texts that name it (std::filesystem::filesystem_error's what()).
// Only for such texts: joined with further names it would mix two forms.
std::filesystem::path display_path(const std::filesystem::path& path);

// Joins a folder path and an entry name with "/" ("\" on Windows), never doubled.
std::string join(const std::string& dir, std::string_view name);

}  // namespace velarix::walk
