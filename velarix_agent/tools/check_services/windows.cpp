// check_services on Windows: the facility's service enumeration.
#include <algorithm>
#include <numeric>

#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_services/check_services.hpp"

namespace velarix::tools {

// Matches the name filter against both the service name and the display name, but sorts by the
// display name alone, unlike the Linux list, which sorts by service name.
json windows_service_entries(const std::vector<ServiceInfo>& services, const json& state,
                             const std::string& name_filter) {
  std::vector<json> kept;
  std::vector<std::string> keys;
  for (const auto& s : services) {
    if (!state_keeps(state, s.status)) continue;
    // Computed once for two uses: the name filter below and the sort key.
    const std::string display_lower = text::to_lower(s.display_name);
    if (!name_filter.empty() && text::to_lower(s.name).find(name_filter) == std::string::npos &&
        display_lower.find(name_filter) == std::string::npos)
      continue;
    json e = json::object();
    e["name"] = s.name;
    e["display_name"] = s.display_name;
    e["status"] = s.status;
    e["start_type"] = s.start_type;
    // A missing pid or username is written as null, so each entry has the same keys.
    e["pid"] = s.pid ? json(*s.pid) : json(nullptr);
    e["username"] = s.username ? json(*s.username) : json(nullptr);
    kept.push_back(std::move(e));
    // Must stay paired with the push above, as the sort finds the key of an entry by its index.
    keys.push_back(display_lower);
  }
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  json out = json::array();
  for (std::size_t i : order) out.push_back(std::move(kept[i]));
  return out;
}

// Unlike the macOS and Linux collectors, this one builds no error object and lets an exception
// pass to the caller.
json CheckServicesTool::_execute_windows(const Host& host, const json& state,
                                         const std::string& name_filter) {
  // A failure of the enumeration itself fails the request; the facility leaves out the
  // services it could not read.
  json services = windows_service_entries(host.facility->windows_services(), state, name_filter);
  json r = json::object();
  // Read before the move below, and counts only what the filters kept.
  r["total_services"] = services.size();
  r["filter"] = state;
  r["services"] = std::move(services);
  return r;
}

}  // namespace velarix::tools
