#pragma once
// Names as the Windows tests see them: a wide path as UTF-8 text, and the names in a folder as
// the system lists them (wide calls, so a name that is not ASCII is never read in a code page).
#include <filesystem>
#include <set>
#include <string>

#include "velarix_agent/platform/windows/wide.hpp"

namespace vx_test {

inline std::string utf8(const std::filesystem::path& wide_path) {
  return velarix::wide::to_utf8(wide_path.native());
}

inline std::set<std::string> names_in_utf8(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(utf8(e.path().filename()));
  return out;
}

}  // namespace vx_test
