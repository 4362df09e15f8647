// macOS Kelvo ID: the Desktop executable asked for its ID as each user who uses it.
#include "velarix_agent/inventory/kelvo_id.hpp"

#include <system_error>

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix::inventory {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> _get_kelvo_id_macos(const Host& host, const fs::path& users_dir,
                                               const fs::path& exe, const std::string& bundle_id) {
  std::error_code ec;
  if (!file::status(exe, true, ec)) return std::nullopt;
  // Users whose preferences folder of the Desktop application exists, in listing order.
  const walk::Dir folder = walk::Dir::open(users_dir, true, ec);
  if (ec) return std::nullopt;
  std::vector<walk::Entry> entries = folder.list(ec);
  if (ec) return std::nullopt;
  std::vector<std::string> users;
  for (walk::Entry& entry : entries) {
    if (entry.name.empty() || entry.name.front() == '.') continue;
    const fs::path prefs = users_dir / entry.name / "Library" / "Preferences" / bundle_id;
    std::error_code sec;
    if (!file::status(prefs, false, sec)) continue;
    users.push_back(std::move(entry.name));
  }
  for (const auto& user : users) {
    if (user == "Shared" || user == ".localized") continue;
    try {
      RunOptions opts;
      opts.timeout = 5s;
      TextRunResult r = run_text(*host.runner, host.os_name,
                                 {"sudo", "-u", user, exe.string(), "--get-id"}, opts);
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
