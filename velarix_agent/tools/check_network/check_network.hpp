#pragma once
// check_network: one diagnostic per request: ping, a DNS lookup, the established
// connections or the network adapters.
#include <map>
#include <string>
#include <vector>

#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

inline constexpr const char* PING_DEFAULT_TARGET = "8.8.8.8";
inline constexpr const char* DNS_DEFAULT_TARGET = "google.com";
inline constexpr int PING_TIMEOUT_SECONDS = 15;
inline constexpr int DNS_TIMEOUT_SECONDS = 10;
inline constexpr std::size_t MAX_CONNECTIONS = 100;

// A target the child program could mistake for an option ("-" first) or that holds
// control characters; such a target is refused before anything starts.
bool is_unsafe_target(const std::string& target);

// {"action": "connections", "total", "connections"} from the socket table.
json connections_result(const std::vector<SocketEntry>& sockets);
// {"action": "adapters", "total", "adapters"} from the address lists and the status table.
json adapters_result(const std::vector<NetInterface>& interfaces,
                     const std::map<std::string, InterfaceStatus>& stats);

class CheckNetworkTool : public BaseTool {
 public:
  // The entry point on Windows, macOS and Linux.
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);

  // Blocking; run on a worker thread.
  static json _get_connections(const Host& host);
  static json _get_adapters(const Host& host);
};

extern const ToolDeclaration CHECK_NETWORK_TOOL;

}  // namespace velarix::tools
