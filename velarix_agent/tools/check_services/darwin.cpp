// check_services on macOS: the jobs of "launchctl list".
#include <algorithm>
#include <numeric>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_services/check_services.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

namespace {
// Text that is not an integer becomes null, so an odd column does not cost the job its entry.
json int_or_null(const std::string& field) {
  auto v = parse_int_text(field);
  return v ? json(*v) : json(nullptr);
}
}  // namespace

// Builds the entries and their lower-cased labels in two parallel vectors, which must grow
// together because the sort below pairs them by index.
json launchctl_service_entries(std::string_view output, const json& state,
                               const std::string& name_filter) {
  std::vector<json> kept;
  std::vector<std::string> keys;
  const auto lines = output_lines(output);
  // The first line is the column header ("PID\tStatus\tLabel").
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = split_white(lines[i], 3);
    if (fields.size() < 3) continue;  // blank lines too
    const std::string& label = fields[2];
    const bool running = fields[0] != "-";
    const std::string status = running ? "running" : "stopped";
    if (!state_keeps(state, status)) continue;
    std::string lower = text::to_lower(label);
    if (!name_filter.empty() && lower.find(name_filter) == std::string::npos) continue;
    json e = json::object();
    e["name"] = label;
    e["display_name"] = label;
    e["status"] = status;
    e["pid"] = running ? int_or_null(fields[0]) : json(nullptr);
    e["last_exit_code"] = int_or_null(fields[1]);
    kept.push_back(std::move(e));
    keys.push_back(std::move(lower));
  }
  // Sorts indexes rather than entries, so the JSON objects are moved only once, into the output.
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  json out = json::array();
  for (std::size_t i : order) out.push_back(std::move(kept[i]));
  return out;
}

// An exception from the run and a non-zero exit both come back as an object with only "error", so
// callers must look for that key before they read "services".
json CheckServicesTool::_execute_macos(const Host& host, const json& state,
                                       const std::string& name_filter) {
  TextRunResult run;
  try {
    run = support::run_child(host, {"launchctl", "list"}, 15);
  } catch (const std::exception& e) {
    return json{{"error", "launchctl failed: " + net::error_text(e)}};
  }
  if (run.exit_code != 0) return json{{"error", "launchctl failed: " + text::strip(run.stderr_text)}};
  json services = launchctl_service_entries(run.stdout_text, state, name_filter);
  json r = json::object();
  // Counts the entries left after filtering, and must be read before the move below empties the
  // array.
  r["total_services"] = services.size();
  r["filter"] = state;
  r["services"] = std::move(services);
  return r;
}

}  // namespace velarix::tools
