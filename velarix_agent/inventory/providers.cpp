/*
 * Binds the inventory collectors to one host as callables, and keeps the last known public address
 * in an atomic shared pointer so that a reader on another thread gets either a complete string or
 * nothing.
 */
#include "velarix_agent/inventory/providers.hpp"

#include <atomic>
#include <memory>

#include "velarix_agent/inventory/public_ip.hpp"
#include "velarix_agent/inventory/snapshot.hpp"
#include "velarix_agent/platform/host.hpp"

namespace velarix {
namespace {
std::atomic<std::shared_ptr<const std::string>> g_public_ip;
}

void set_cached_public_ip(std::string ip) {
  g_public_ip.store(std::make_shared<const std::string>(std::move(ip)));
}

std::optional<std::string> cached_public_ip() {
  // The loaded pointer keeps its string alive during the copy, even if a store replaces it
  // meanwhile.
  auto p = g_public_ip.load();
  if (!p) return std::nullopt;
  return *p;
}

InventoryProviders default_inventory_providers(const Host& host) {
  InventoryProviders p;
  p.get_system_info = [&host] { return inventory::_get_system_info(host); };
  p.get_live_metrics = [&host] { return inventory::_get_live_metrics(host); };
  p.fetch_public_ip = inventory::_fetch_public_ip;
  return p;
}

}  // namespace velarix
