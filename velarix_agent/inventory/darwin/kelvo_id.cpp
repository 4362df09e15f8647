// macOS Kelvo ID: the Desktop executable asked for its ID as each user who uses it.
#include "velarix_agent/inventory/kelvo_id.hpp"

#include <system_error>

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> _get_kelvo_id_macos(const Host& host, const fs::path& users_dir,
                                               const fs::path& exe, const std::string& bundle_id) {
  std::error_code ec;
  if (!fs::exists(exe, ec)) return std::nullopt;
  // Users whose preferences folder of the Desktop application exists, in listing order.
  std::vector<std::string> users;
  try {
    for (const auto& entry : fs::directory_iterator(users_dir)) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name.front() == '.') continue;
      fs::path prefs = entry.path() / "Library" / "Preferences" / bundle_id;
      std::error_code sec;
      if (fs::symlink_status(prefs, sec).type() == fs::file_type::not_found || sec) continue;
      users.push_back(std::move(name));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& user : users) {
    if (user == "Shared" || user == ".localized") continue;
    try {
      RunOptions opts;
      opts.timeout = 5s;
      TextRunResult r =
          run_text(*host.runner, host.os_name, {"sudo", "-u", user, exe.string(), "--get-id"}, opts);
      if (r.exit_code != 0) continue;
      const std::string id = text::strip(r.stdout_text);
      if (is_ascii_digits(id)) return id;
    } catch (const std::exception&) {
      // This user's run failed or timed out: try the next one.
    }
  }
  return std::nullopt;
}

}  // namespace velarix::inventory
