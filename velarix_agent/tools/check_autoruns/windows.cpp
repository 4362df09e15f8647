// check_autoruns on Windows: the Run and RunOnce keys of both hives, then the Startup folders.
#include <filesystem>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/registry.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/check_autoruns/check_autoruns.hpp"

namespace velarix::tools {

namespace {

struct RunKey {
  RegistryHive hive;
  const char* path;
  const char* label;
};

const RunKey RUN_KEYS[] = {
    {RegistryHive::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "HKCU\\Run"},
    {RegistryHive::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "HKCU\\RunOnce"},
    {RegistryHive::local_machine, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "HKLM\\Run"},
    {RegistryHive::local_machine, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "HKLM\\RunOnce"},
};

const char* const STARTUP_FOLDERS[] = {
    "%APPDATA%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
    "%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
};

void read_run_key(Registry& registry, const RunKey& where, json& autoruns) {
  std::unique_ptr<RegistryKey> key;
  try {
    key = open_registry_key(registry, where.hive, where.path);
  } catch (const RegistryError& e) {
    if (!e.not_found())
      autoruns.push_back(json{{"error", std::string("Failed to read ") + where.label + ": " + e.what()}});
    return;
  }
  // Values by index until the first index that does not answer (the end, or a failure that
  // is not reported).
  for (std::uint32_t i = 0;; ++i) {
    std::optional<RegistryValue> v;
    try {
      v = registry_value_at(*key, i);
    } catch (const RegistryError&) {
      break;
    }
    if (!v) break;
    autoruns.push_back(autorun_entry(v->name, registry_value_text(*v), where.label, "registry"));
  }
  key->close();
}

std::string join_windows(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
  return folder + "\\" + name;
}

}  // namespace

json CheckAutorunsTool::_collect_windows(const Host& host) {
  json autoruns = json::array();
  if (host.registry)
    for (const RunKey& where : RUN_KEYS) read_run_key(*host.registry, where, autoruns);
  for (const char* raw : STARTUP_FOLDERS) {
    const std::string folder = expand_windows_env(host, raw);
    // A folder that cannot even be tested counts as absent; a listing failure is not caught
    // here: the request fails with it (the C++ library's own text for it). The folder is
    // UTF-8 text, looked up and listed by its wide name.
    if (!file::exists(folder)) continue;
    std::error_code ec;
    const std::vector<walk::Entry> entries = walk::list_folder(folder, ec);
    if (ec)
      throw std::filesystem::filesystem_error("directory iterator cannot open directory",
                                              walk::display_path(folder), ec);
    for (const walk::Entry& entry : entries)
      autoruns.push_back(
          autorun_entry(entry.name, join_windows(folder, entry.name), folder, "startup_folder"));
  }
  json r = json::object();
  r["total_autoruns"] = autoruns.size();
  r["autoruns"] = std::move(autoruns);
  return r;
}

}  // namespace velarix::tools
