/*
 * Declares the autorun tool, routes each supported system to its collector and turns raw text into
 * entries of one common shape. An entry point passes its collector to run_blocking and returns the
 * JSON that comes back. The text helpers take strings and run no commands themselves; the two cron
 * readers share one line filter, and all the entries made here are built by autorun_entry.
 */
#include "velarix_agent/tools/check_autoruns/check_autoruns.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

namespace {

// Elsewhere the answer still holds its (empty) list.
json autoruns_unsupported(const std::string& os_name) {
  // Starts from the shared error so that its wording stays the same, then adds the list, so a
  // reader of "autoruns" finds an array here too.
  json r = unsupported_os_result(os_name);
  r["autoruns"] = json::array();
  return r;
}

}  // namespace

// `other` is left out and so stays null, which sends systems without a name of their own to
// autoruns_unsupported.
const ToolDeclaration CHECK_AUTORUNS_TOOL{
    "check_autoruns",
    "List startup/autorun entries on the machine. On Windows: registry Run/RunOnce keys and "
    "Startup folders. On macOS: LaunchAgents (user + system), LaunchDaemons, login items, and "
    "crontab. Useful for finding persistent malware or unwanted startup items.",
    R"({"type": "object", "properties": {}})",
    make_tool<CheckAutorunsTool>,
    {.windows = tool_entry<&CheckAutorunsTool::on_windows>,
     .darwin = tool_entry<&CheckAutorunsTool::on_darwin>,
     .linux = tool_entry<&CheckAutorunsTool::on_linux>,
     .unsupported = autoruns_unsupported},
};

json autorun_entry(const std::string& name, const std::string& command, const std::string& location,
                   const std::string& type) {
  json e = json::object();
  e["name"] = name;
  e["command"] = command;
  e["location"] = location;
  e["type"] = type;
  return e;
}

std::vector<json> login_item_entries(std::string_view output) {
  std::vector<json> out;
  const std::string trimmed = text::strip(output);
  if (trimmed.empty()) return out;
  for (const auto& piece : split_on(trimmed, ", ")) {
    const std::string name = text::strip(piece);
    // The output holds names only, so the name also serves as the command. "Alpha, Beta" gives two
    // entries; blank pieces give none.
    if (!name.empty()) out.push_back(autorun_entry(name, name, "Login Items (System Events)", "login_item"));
  }
  return out;
}

namespace {

// The lines that count in a cron text: trimmed, neither empty nor comments.
std::vector<std::string> cron_lines(std::string_view text_utf8) {
  std::vector<std::string> out;
  for (const auto& line : output_lines(text_utf8)) {
    std::string t = text::strip(line);
    // Trimming comes first so that an indented "#" still counts as a comment, and the empty test
    // must precede front(), which is undefined on an empty string.
    if (t.empty() || t.front() == '#') continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::vector<json> crontab_entries(std::string_view output) {
  std::vector<json> out;
  for (const auto& line : cron_lines(output))
    out.push_back(autorun_entry(text::first_chars(line, 60), line, "user crontab", "cron"));
  return out;
}

std::vector<json> cron_file_entries(std::string_view content, const std::string& file_name,
                                    const std::string& location) {
  std::vector<json> out;
  // Undecodable bytes are dropped before the text reaches an entry, because JSON strings must be
  // valid UTF-8 to be serialised.
  for (const auto& line : cron_lines(utf8_drop_invalid(content)))
    out.push_back(autorun_entry(file_name, line, location, "system_cron"));
  return out;
}

std::string expand_windows_env(const Host& host, const std::string& path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto open = path.find('%', i);
    if (open == std::string::npos) break;
    out.append(path, i, open - i);
    if (open + 1 < path.size() && path[open + 1] == '%') {  // "%%" is a "%"
      out += '%';
      i = open + 2;
      continue;
    }
    const auto close = path.find('%', open + 1);
    if (close == std::string::npos) {
      // The text before this "%" is already in `out`; restarting at the "%" lets the final append
      // add the rest exactly once.
      i = open;
      break;
    }
    const std::string name = path.substr(open + 1, close - open - 1);
    const auto value = host.env(name);
    out += value ? *value : "%" + name + "%";  // unknown references stay as written
    i = close + 1;
  }
  out.append(path, i, std::string::npos);
  return out;
}

boost::asio::awaitable<json> CheckAutorunsTool::on_windows(ToolContext ctx, json) {
  // The capture binds to the Host itself and not to the `ctx` copy, so it relies on the Host
  // outliving the task. The request parameters are ignored, as the schema declares none.
  co_return co_await run_blocking([&host = ctx.host] { return _collect_windows(host); });
}

boost::asio::awaitable<json> CheckAutorunsTool::on_darwin(ToolContext ctx, json) {
  // The places are worked out inside the blocking job, and the temporary lives until
  // _collect_macos returns.
  co_return co_await run_blocking(
      [&host = ctx.host] { return _collect_macos(host, DarwinAutorunPlaces::of(host)); });
}

boost::asio::awaitable<json> CheckAutorunsTool::on_linux(ToolContext ctx, json) {
  co_return co_await run_blocking([&host = ctx.host] { return _collect_linux(host); });
}

}  // namespace velarix::tools
