#include "velarix_agent/inventory/kelvo_id.hpp"

#include <stdexcept>

#include "velarix_agent/inventory/common.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string> toml_id_from_text(std::string_view text, bool digits_only) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // Lines end at "\n", "\r\n" or a lone "\r".
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string stripped = text::strip(text.substr(pos, end - pos));
    std::string_view line = stripped;
    pos = end + 1;
    if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;

    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::strip(line.substr(0, eq)) != "id") continue;
    const std::string value_text = text::strip(line.substr(eq + 1));
    std::string_view value = strip_quotes(value_text);
    if (value.empty()) continue;
    if (digits_only && !is_ascii_digits(value)) continue;
    return std::string(value);
  }
  return std::nullopt;
}

std::string read_toml_text(const fs::path& file, const std::string& os_name) {
  auto bytes = read_file_bytes(file.string());
  if (!bytes) throw std::runtime_error("Cannot read " + file.string());
  return text::decode_default_strict(*bytes, os_name);
}

std::string read_toml_text(const fs::path& file) { return read_toml_text(file, host().os_name); }

std::vector<std::string> _kelvo_id_windows_candidates(const Host& host) {
  std::optional<std::string> appdata = host.env("APPDATA");
  if (appdata && appdata->empty()) appdata.reset();
  std::optional<std::string> programdata = host.env("PROGRAMDATA");
  if (!programdata) programdata = "C:\\ProgramData";
  if (programdata->empty()) programdata.reset();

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
    const auto& base = c.under_appdata ? appdata : programdata;
    if (base) out.push_back(*base + c.rest);
  }
  return out;
}

std::optional<std::string> _get_kelvo_id_windows(const Host& host,
                                                 const std::vector<std::string>& candidates) {
  try {
    for (const auto& path : candidates) {
      std::error_code ec;
      if (!fs::exists(path, ec)) continue;
      if (auto id = toml_id_from_text(read_toml_text(path, host.os_name), false)) return id;
    }
  } catch (const std::exception&) {
    // An unreadable file ends the search.
  }
  return std::nullopt;
}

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

std::optional<std::string> _get_kelvo_id(const Host& host) {
  try {
    if (host.os_name == "Darwin") return _get_kelvo_id_macos(host);
    if (host.os_name != "Windows") return std::nullopt;
    return _get_kelvo_id_windows(host, _kelvo_id_windows_candidates(host));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velarix::inventory
