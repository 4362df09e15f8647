#pragma once
// File-system questions the tools ask with the answers and error texts of std::filesystem
// (which the server has seen in their results), for the code above platform/ that must not
// call std::filesystem itself.
#include <filesystem>
#include <system_error>
#include <vector>

#include "velarix_agent/platform/walk.hpp"

namespace velarix::file {

// `path` made absolute against the working folder (std::filesystem::absolute); the error
// when the working folder cannot be read.
std::filesystem::path absolute_path(const std::filesystem::path& path, std::error_code& ec);

// `path` absolute with every link resolved and no "." or ".." component, as realpath(3)
// gives it (std::filesystem::canonical); empty with `ec` when a component is missing or
// cannot be examined. Windows: a narrow path's non-ASCII names are not decoded (no Windows
// caller yet).
std::filesystem::path real_path(const std::filesystem::path& path, std::error_code& ec);

// Whether `path` is a folder (a final link followed): false when nothing is there; throws
// std::filesystem::filesystem_error ("status") when it cannot be examined.
bool is_folder(const std::filesystem::path& path);

// The entries of the folder `path` (a final link followed) in listing order; throws
// std::filesystem::filesystem_error as std::filesystem::directory_iterator does when the
// folder cannot be opened ("directory iterator cannot open directory") or read ("directory
// iterator cannot advance").
std::vector<walk::Entry> list_folder(const std::filesystem::path& path);

}  // namespace velarix::file
