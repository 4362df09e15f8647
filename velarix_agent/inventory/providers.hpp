#pragma once
// What the control channel takes from the machine inventory.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "velarix_agent/json.hpp"

namespace velarix {

struct InventoryProviders {
  // The system information snapshot; blocking, never raises (run on a worker thread).
  std::function<json()> get_system_info;
  // The heartbeat data object; quick, never raises (run on the loop).
  std::function<json()> get_live_metrics;
  // The public address, or nothing; never raises.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> fetch_public_ip;
};

class Host;

// The providers the agent uses: the collectors of `host`, which outlives them.
InventoryProviders default_inventory_providers(const Host& host);

// The process-wide public-address cache: written on the loop, read by the snapshot on a
// worker thread; replaced atomically.
void set_cached_public_ip(std::string ip);
std::optional<std::string> cached_public_ip();

}  // namespace velarix
