// Windows Kelvo ID: the Desktop application's TOML files under APPDATA and PROGRAMDATA.
#include "velarix_agent/inventory/kelvo_id.hpp"

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"

namespace velarix::inventory {

// Unset and empty differ for PROGRAMDATA: unset takes the usual path, while empty means no such
// directory. APPDATA has no default, so either case drops it.
WindowsDataDirs windows_data_dirs(const Host& host) {
  WindowsDataDirs dirs;
  dirs.appdata = host.env("APPDATA");
  if (dirs.appdata && dirs.appdata->empty()) dirs.appdata.reset();
  dirs.programdata = host.env("PROGRAMDATA");
  if (!dirs.programdata) dirs.programdata = "C:\\ProgramData";
  // Tested after the default is filled in, so the optional is known to hold a value here.
  if (dirs.programdata->empty()) dirs.programdata.reset();
  return dirs;
}

std::vector<std::string> _kelvo_id_windows_candidates(const Host& host) {
  const auto [appdata, programdata] = windows_data_dirs(host);

  // One row of the search order: the base directory to use and the path below it. Earlier rows
  // win, so the order of the table is the priority, and the files whose names end in 2 come last.
  struct Candidate {
    bool under_appdata;
    const char* rest;
  };
  // The second-generation files are only ever written under APPDATA.
  static const Candidate order[] = {
      {true, "\\Velarix\\config\\Velarix.toml"},   {true, "\\Velarix\\config\\RustDesk.toml"},
      {false, "\\Velarix\\config\\Velarix.toml"},  {false, "\\Velarix\\config\\RustDesk.toml"},
      {true, "\\RustDesk\\config\\Velarix.toml"},  {true, "\\RustDesk\\config\\RustDesk.toml"},
      {false, "\\RustDesk\\config\\Velarix.toml"}, {false, "\\RustDesk\\config\\RustDesk.toml"},
      {true, "\\Velarix\\config\\Velarix2.toml"},  {true, "\\Velarix\\config\\RustDesk2.toml"},
      {true, "\\RustDesk\\config\\Velarix2.toml"}, {true, "\\RustDesk\\config\\RustDesk2.toml"},
  };
  std::vector<std::string> out;
  for (const auto& c : order) {
    // A missing base drops its rows and leaves the order of the rest alone: without APPDATA, four
    // of the twelve paths remain.
    const auto& base = c.under_appdata ? appdata : programdata;
    // Each rest begins with a backslash, so the base is joined without adding one.
    if (base) out.push_back(*base + c.rest);
  }
  return out;
}

// The first file that yields an ID wins; one that is absent or holds no ID passes the search on to
// the next path.
std::optional<std::string> _get_kelvo_id_windows(const Host& host,
                                                 const std::vector<std::string>& candidates) {
  try {
    for (const auto& path : candidates) {
      // UTF-8 text: looked up by its wide name on Windows.
      if (!file::exists(path)) continue;
      if (auto id = toml_id_from_text(read_toml_text(path, host.os_name), false)) return id;
    }
  } catch (const std::exception&) {
    // An unreadable file ends the search.
  }
  return std::nullopt;
}

}  // namespace velarix::inventory
