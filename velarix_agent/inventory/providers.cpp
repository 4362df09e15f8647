#include "velarix_agent/inventory/providers.hpp"

#include <atomic>
#include <memory>

#include "velarix_agent/build_settings.hpp"
#include "velarix_agent/inventory/public_ip.hpp"

namespace velarix {
namespace {
std::atomic<std::shared_ptr<const std::string>> g_public_ip;
}

void set_cached_public_ip(std::string ip) {
  g_public_ip.store(std::make_shared<const std::string>(std::move(ip)));
}

std::optional<std::string> cached_public_ip() {
  auto p = g_public_ip.load();
  if (!p) return std::nullopt;
  return *p;
}

// The snapshot and metrics collectors are not built yet: the snapshot is the collector's
// failure form and metrics are empty.
InventoryProviders default_inventory_providers() {
  InventoryProviders p;
  p.get_system_info = [] { return json{{"agent_version", build::AGENT_VERSION}}; };
  p.get_live_metrics = [] { return json::object(); };
  p.fetch_public_ip = inventory::_fetch_public_ip;
  return p;
}

}  // namespace velarix
