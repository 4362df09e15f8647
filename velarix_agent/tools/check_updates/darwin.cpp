// check_updates on macOS: softwareupdate's pending list and install history.
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_updates/check_updates.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Pairs each label with the title line that follows it. A title with no label before it adds
// nothing, and a second label before a title replaces the first.
PendingUpdates parse_pending_updates(std::string_view text_in) {
  PendingUpdates p;
  std::string label;
  for (const auto& raw : output_lines(text_in)) {
    const std::string line = text::strip(raw);
    if (starts_with(line, "* Label:")) {
      // The 6 is the length of "Label:", so "* Label: Safari17" leaves "Safari17".
      label = text::strip(std::string_view(line).substr(line.find("Label:") + 6));
    } else if (starts_with(line, "Title:") && !label.empty()) {
      json e = json::object();
      e["label"] = label;
      e["title"] = line;
      p.available.push_back(std::move(e));
      // Without this, a second "Title:" line would be filed under the same label again.
      label.clear();
      const std::string lower = text::to_lower(line);
      if (lower.find("[restart]") != std::string::npos || lower.find("recommended") != std::string::npos)
        p.reboot_required = true;
    }
  }
  if (text_in.find("No new software") != std::string_view::npos)
    p.raw_message = "No new software available.";
  return p;
}

// Output of two lines or fewer gives an empty array. Blank lines and lines of fewer than three
// words don't count towards the five, because the limit is on entries kept, not on lines read.
json history_entries(std::string_view output) {
  json out = json::array();
  const auto lines = output_lines(output);
  // The column header and its underline come first.
  for (std::size_t i = 2; i < lines.size() && out.size() < 5; ++i) {
    const std::string line = text::strip(lines[i]);
    if (line.empty() || split_white(line).size() < 3) continue;
    out.push_back(json{{"raw", line}});
  }
  return out;
}

// The listing is the essential part: if running it throws, the result is an error object and the
// history is not asked for. A failing history run costs just the "recent_installs" key, so readers
// must expect it to be absent.
json CheckUpdatesTool::_collect_macos(const Host& host) {
  TextRunResult listing;
  try {
    listing = support::run_child(host, {"softwareupdate", "-l", "--no-scan"}, 30);
  } catch (const std::exception& e) {
    json failed = json::object();
    failed["error"] = "softwareupdate failed: " + net::error_text(e);
    failed["platform"] = "macos";
    return failed;
  }
  // Both streams are parsed, so the labels and the "No new software" message are found whichever
  // one carries them.
  const PendingUpdates pending = parse_pending_updates(listing.stdout_text + listing.stderr_text);
  json r = json::object();
  r["platform"] = "macos";
  r["available_updates"] = pending.available;
  r["update_count"] = pending.available.size();
  r["reboot_required"] = pending.reboot_required;
  r["raw_message"] = pending.raw_message;
  try {
    const TextRunResult history = support::run_child(host, {"softwareupdate", "--history"}, 15);
    r["recent_installs"] = history_entries(history.stdout_text);
  } catch (const std::exception&) {
    // the history is left out
  }
  return r;
}

}  // namespace velarix::tools
