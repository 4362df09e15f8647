// check_firewall on macOS: the Application Firewall's socketfilterfw queries.
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_firewall/check_firewall.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

// The second test matters for text that holds both words, which counts as off; text with neither
// word does too.
bool global_state_enabled(const std::string& global_state) {
  const std::string lower = text::to_lower(global_state);
  return lower.find("enabled") != std::string::npos && lower.find("disabled") == std::string::npos;
}

// An entry is built over two lines: one that starts with a digit and has a colon opens an
// application, and a later one with a parenthesis gives its action. "1 : /Applications/A.app" and
// then "( Allow incoming connections )" yield that path and "Allow incoming connections".
json listapps_entries(std::string_view output) {
  json out = json::array();
  std::optional<json> current;
  for (const auto& raw : output_lines(output)) {
    const std::string line = text::strip(raw);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (line.front() >= '0' && line.front() <= '9' && colon != std::string::npos) {
      // An entry is complete only when the next one opens, so the last one is pushed after the
      // loop.
      if (current) out.push_back(std::move(*current));
      current = json::object();
      (*current)["app"] = text::strip(std::string_view(line).substr(colon + 1));
      (*current)["action"] = "";
    } else if (current && line.find('(') != std::string::npos) {
      // A line of nothing but brackets and blanks gives npos, which substr would reject with an
      // exception; the action is then empty.
      const auto first = line.find_first_not_of("() \t");
      const auto last = line.find_last_not_of("() \t");
      (*current)["action"] = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    }
  }
  if (current) out.push_back(std::move(*current));
  return out;
}

json CheckFirewallTool::_collect_macos(const Host& host, bool show_rules) {
  // socketfilterfw's trimmed output, or "error: " and why it could not run.
  auto run = [&host](const char* arg) -> std::string {
    // A failed query becomes text, so the remaining queries still run and the caller sees the
    // reason in that field.
    try {
      return text::strip(support::run_child(host, {SOCKETFILTERFW, arg}, 10).stdout_text);
    } catch (const std::exception& e) {
      return "error: " + net::error_text(e);
    }
  };
  const std::string global_state = run("--getglobalstate");
  const std::string stealth = run("--getstealthmode");
  const std::string block_all = run("--getblockall");
  const std::string logging = run("--getloggingmode");
  const bool enabled = global_state_enabled(global_state);
  json rules = show_rules ? listapps_entries(run("--listapps")) : json::array();
  json r = json::object();
  r["platform"] = "macos";
  r["global_state"] = global_state;
  r["enabled"] = enabled;
  r["stealth_mode"] = stealth;
  r["block_all"] = block_all;
  r["logging"] = logging;
  r["all_profiles_enabled"] = enabled;
  // Counted before the move below, which leaves rules empty.
  const std::size_t total = rules.size();
  r["inbound_allow_rules"] = std::move(rules);
  r["total_rules"] = total;
  return r;
}

}  // namespace velarix::tools
