#pragma once
// check_open_ports: the listening sockets (and on request the established connections) with
// their owning process, from the facility's socket table, or from "netstat -ano" when the
// table cannot be read.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

// The name of the process with a pid, "N/A" when it cannot be read. Each pid is asked once.
using ProcessNameOf = std::function<std::string(std::int64_t pid)>;

// A look-up through the facility that remembers every answer (one per pid).
ProcessNameOf cached_process_names(SystemFacility& facility);

// The ports result of the facility path from its socket table.
json ports_from_sockets(const std::vector<SocketEntry>& sockets, bool include_established,
                        const ProcessNameOf& name_of);

// The ports result of the netstat path from netstat's standard output (the Windows form of
// "netstat -ano"), `note` included.
json ports_from_netstat(std::string_view output, bool include_established,
                        const ProcessNameOf& name_of);

inline constexpr const char* NETSTAT_NOTE =
    "Results from the netstat fallback: the process facility was unavailable.";
inline constexpr const char* NETSTAT_FAILED =
    "Both the process facility and the netstat fallback failed";
inline constexpr int NETSTAT_TIMEOUT_SECONDS = 15;

class CheckPortsTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);

  // Blocking; run on a worker thread. Throws when the socket table cannot be read.
  static json _facility_path(const Host& host, bool include_established);
  // Awaited on the event loop; never throws.
  static boost::asio::awaitable<json> _fallback_netstat(const Host& host, bool include_established);
};

extern const ToolDeclaration CHECK_PORTS_TOOL;

}  // namespace velarix::tools
