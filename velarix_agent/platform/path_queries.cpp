#include "velarix_agent/platform/path_queries.hpp"

#include "velarix_agent/platform/file.hpp"

namespace velarix::file {

namespace fs = std::filesystem;

fs::path absolute_path(const fs::path& path, std::error_code& ec) { return fs::absolute(path, ec); }

fs::path real_path(const fs::path& path, std::error_code& ec) { return fs::canonical(path, ec); }

bool is_folder(const fs::path& path) {
  std::error_code ec;
  const auto st = status(path, true, ec);
  if (st) return st->type == FileStatus::Type::directory;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
  throw fs::filesystem_error("status", walk::display_path(path), ec);
}

std::vector<walk::Entry> list_folder(const fs::path& path) {
  std::error_code ec;
  const walk::Dir dir = walk::Dir::open(path, true, ec);
  if (ec)
    throw fs::filesystem_error("directory iterator cannot open directory", walk::display_path(path),
                               ec);
  std::vector<walk::Entry> entries = dir.list(ec);
  if (ec)
    throw fs::filesystem_error("directory iterator cannot advance", walk::display_path(path), ec);
  return entries;
}

}  // namespace velarix::file
