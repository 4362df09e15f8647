#pragma once
// The browser console's static files (devserver/console/), built into the executable at
// build time (devserver/embed_files.cmake writes the table), so the page needs nothing next
// to the program and nothing from the network.
#include <cstddef>
#include <string_view>

namespace velarix::devserver {

struct ConsoleAsset {
  std::string_view name;  // the file name, as served under /assets/ (index.html at /)
  std::string_view content_type;
  std::string_view body;
};

// nullptr for a name that is not one of the files.
const ConsoleAsset* find_console_asset(std::string_view name);

}  // namespace velarix::devserver
