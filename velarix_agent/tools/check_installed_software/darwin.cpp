// check_installed_software on macOS: applications, installer receipts and Homebrew.

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/path_queries.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_installed_software/check_installed_software.hpp"
#include "velarix_agent/tools/support/children.hpp"

namespace velarix::tools {

namespace {

constexpr std::size_t MAX_PACKAGE_LINES = 200;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Owned by root and writable by nobody else; a folder may instead be sticky (its entries
// can then be replaced only by their owners).
constexpr unsigned GROUP_WRITE = 020, OTHERS_WRITE = 02, STICKY = 01000;

// A failed status query counts as a refusal, so a missing path gives false. For a path owned by
// uid 0, mode 0755 passes because 0755 & 022 is 0, and 0775 fails on the group bit. Mode 01777
// passes only when the path is a directory and the caller set folder.
bool root_only(const std::filesystem::path& p, bool folder) {
  std::error_code ec;
  const auto st = file::status(p, true, ec);
  if (!st || st->uid != 0u) return false;
  if ((st->mode & (GROUP_WRITE | OTHERS_WRITE)) == 0) return true;
  return folder && st->type == file::FileStatus::Type::directory && (st->mode & STICKY) != 0;
}

// Checks the folder and each ancestor, because whoever can write to one of them could swap what
// lies beneath it. For /opt/homebrew/bin it asks about that folder, /opt/homebrew, /opt and /, and
// the first refusal ends the walk.
bool folders_root_only(std::filesystem::path folder) {
  for (;;) {
    if (!root_only(folder, true)) return false;
    // parent_path() of the root is the root again, so the walk has to stop here; the root has
    // already been checked by then.
    if (folder == folder.root_path() || folder.empty()) return true;
    folder = folder.parent_path();
  }
}

}  // namespace

// Looks at both the path as given and the file it resolves to. A link can sit in a root-only
// folder and point elsewhere, and the folder that holds the link decides who can redirect it. A
// lookup that fails gives false, as does a target that is not a regular file.
bool CheckInstalledSoftwareTool::_brew_trusted(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path given = file::absolute_path(path, ec);
  if (ec) return false;
  const std::filesystem::path real = file::real_path(given, ec);
  if (ec) return false;
  const auto st = file::status(real, true, ec);
  if (!st || st->type != file::FileStatus::Type::regular) return false;
  // The file is asked about with folder = false, so the sticky-bit exception covers its folders
  // but not the file itself.
  return root_only(real, false) && folders_root_only(real.parent_path()) &&
         folders_root_only(given.parent_path());
}

// Blank output, a document that is not an object, or one without an SPApplicationsDataType array
// gives an empty list. An exception from the parser is not caught here; it reaches the handler in
// _collect_macos and becomes an _error entry there.
std::vector<json> CheckInstalledSoftwareTool::_applications(std::string_view output,
                                                            const std::string& filter) {
  std::vector<json> programs;
  if (text::strip(output).empty()) return programs;
  const json data = parse_json_message(output);
  if (!data.is_object()) return programs;
  auto apps = data.find("SPApplicationsDataType");
  if (apps == data.end() || !apps->is_array()) return programs;
  for (const auto& app : *apps) {
    if (!app.is_object()) continue;
    const json name = support::member_or_empty(app, "_name");
    // A name that is not a string is matched against the filter as an empty string, while the
    // record keeps the value as it came.
    if (!support::name_passes(name.is_string() ? name.get<std::string>() : "", filter)) continue;
    json p = json::object();
    p["name"] = name;
    p["version"] = support::member_or_empty(app, "version");
    auto info = app.find("info");
    // An info member that is present but falsy is passed over just like an absent one, and
    // obtained_from takes its place.
    p["publisher"] =
        info != app.end() && truthy(*info) ? *info : support::member_or_empty(app, "obtained_from");
    p["install_date"] = support::member_or_empty(app, "lastModified");
    p["path"] = support::member_or_empty(app, "path");
    p["source"] = "applications";
    programs.push_back(std::move(p));
  }
  return programs;
}

// The listing holds bare identifiers, so the identifier serves as the name, and version and date
// stay empty to keep the same keys as the other sources.
std::vector<json> CheckInstalledSoftwareTool::_packages(std::string_view output,
                                                        const std::string& filter) {
  std::vector<json> programs;
  auto lines = support::lines_of(output);
  if (lines.size() > MAX_PACKAGE_LINES) lines.resize(MAX_PACKAGE_LINES);
  for (const auto& line : lines) {
    const std::string id = text::strip(line);
    if (id.empty() || !support::name_passes(id, filter)) continue;
    json p = json::object();
    p["name"] = id;
    p["version"] = "";
    p["publisher"] = "Apple installer";
    p["install_date"] = "";
    p["source"] = "pkgutil";
    programs.push_back(std::move(p));
  }
  return programs;
}

// Splits each line at its first run of blanks: "openssl@3 3.1.4 3.2.0" gives the name "openssl@3"
// and the version "3.1.4 3.2.0", so several installed versions stay together in one record.
std::vector<json> CheckInstalledSoftwareTool::_formulae(std::string_view output,
                                                        const std::string& filter) {
  std::vector<json> programs;
  for (const auto& raw : support::lines_of(output)) {
    const std::string line = text::strip(raw);
    if (line.empty()) continue;
    std::size_t cut = 0;
    while (cut < line.size() && !is_blank(line[cut])) ++cut;
    std::size_t rest = cut;
    while (rest < line.size() && is_blank(line[rest])) ++rest;
    const std::string name = line.substr(0, cut);
    if (!support::name_passes(name, filter)) continue;
    json p = json::object();
    p["name"] = name;
    // For a line with a name alone, rest equals line.size(), where substr returns an empty string
    // instead of throwing.
    p["version"] = line.substr(rest);
    p["publisher"] = "Homebrew";
    p["install_date"] = "";
    p["source"] = "brew";
    programs.push_back(std::move(p));
  }
  return programs;
}

// Each source has its own handler, so a failure in one keeps the records of the others. Only an
// exception around system_profiler leaves an _error entry; a non-zero exit adds nothing.
json CheckInstalledSoftwareTool::_collect_macos(const Host& host, const std::string& filter,
                                                const std::vector<std::string>& brew_paths) {
  json programs = json::array();
  auto append = [&](std::vector<json> more) {
    for (auto& p : more) programs.push_back(std::move(p));
  };
  try {
    auto run = support::run_child(host, {"system_profiler", "-json", "SPApplicationsDataType"}, 60);
    if (run.exit_code == 0) append(_applications(run.stdout_text, filter));
  } catch (const std::exception& e) {
    programs.push_back(json{{"_error", "system_profiler failed: " + net::error_text(e)}});
  }
  try {
    auto run = support::run_child(host, {"pkgutil", "--pkgs"}, 10);
    if (run.exit_code == 0) append(_packages(run.stdout_text, filter));
  } catch (const std::exception&) {
    // no receipts
  }
  // As root the agent runs only a brew no ordinary user can replace; as an ordinary user it
  // runs what that user could run anyway.
  const bool as_root = host.euid() == 0;
  // Candidates are tried in order, and the first whose listing exits with 0 ends the search, even
  // if the filter then lets no formula through. A non-zero exit or an exception moves on to the
  // next path.
  for (const auto& path : brew_paths) {
    if (as_root && !_brew_trusted(path)) continue;  // missing, or replaceable by an ordinary user
    if (!as_root) {
      std::error_code ec;
      const auto st = file::status(path, true, ec);
      if (!st || st->type != file::FileStatus::Type::regular) continue;  // missing
    }
    try {
      auto run = support::run_child(host, {path, "list", "--versions"}, 15);
      if (run.exit_code != 0) continue;
      append(_formulae(run.stdout_text, filter));
      break;
    } catch (const std::exception&) {
      // the next location
    }
  }
  json result = json::object();
  // The size is read before the array is moved away on the next line. An _error entry is counted
  // like a program.
  result["total_programs"] = static_cast<std::int64_t>(programs.size());
  result["programs"] = std::move(programs);
  return result;
}

}  // namespace velarix::tools
