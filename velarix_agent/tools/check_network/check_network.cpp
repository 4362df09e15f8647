/*
 * Runs one network diagnostic per request and returns the outcome as JSON. The execute coroutine
 * picks the action: ping and dns pass a check of the target and then start a child program in
 * probe, while the other actions read tables from the host's facility. connections_result and
 * adapters_result shape those tables and work only on their arguments, so they can be called
 * without a live system. The work blocks, so it goes to run_blocking and the coroutine waits for
 * it there.
 */
#include "velarix_agent/tools/check_network/check_network.hpp"

#include <algorithm>

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/children.hpp"

namespace velarix::tools {

// The default targets are spelled out in the schema text as well as in PING_DEFAULT_TARGET and
// DNS_DEFAULT_TARGET; a change to one needs the other.
const ToolDeclaration CHECK_NETWORK_TOOL{
    "check_network",
    "Run network diagnostics: ping a host, check DNS resolution, show active connections, or "
    "display network adapter configuration. Useful for connectivity troubleshooting.",
    R"({"type": "object",
        "properties": {
          "action": {"type": "string", "enum": ["ping", "dns", "connections", "adapters"],
                     "description": "Diagnostic action. Default: adapters."},
          "target": {"type": "string",
                     "description": "Target host for ping or DNS lookup (default: 8.8.8.8 for ping, google.com for dns)."}}})",
    make_tool<CheckNetworkTool>,
    // One routine on the three systems: what differs is ping's count flag and the facility
    // behind the connections and adapters.
    {.windows = tool_entry<&CheckNetworkTool::execute>,
     .darwin = tool_entry<&CheckNetworkTool::execute>,
     .linux = tool_entry<&CheckNetworkTool::execute>},
};

namespace {

// A missing address gives an empty string, not null, because the sort in connections_result reads
// "remote" as a string.
std::string endpoint_text(const std::optional<SocketAddress>& a) {
  return a ? a->ip + ":" + std::to_string(a->port) : std::string();
}

// The target goes into the argument list unchanged, so callers check it with is_unsafe_target
// first. A time-out becomes an ordinary result with success false; other exceptions pass through
// to the caller.
json probe(const Host& h, const std::string& action, const std::string& target) {
  const bool ping = action == "ping";
  std::vector<std::string> argv;
  if (ping)
    argv = {"ping", h.os() == Os::windows ? "-n" : "-c", "4", target};
  else
    argv = {"nslookup", target};
  json r = json::object();
  r["action"] = action;
  r["target"] = target;
  try {
    TextRunResult run =
        support::run_child(h, argv, ping ? PING_TIMEOUT_SECONDS : DNS_TIMEOUT_SECONDS);
    // The output is kept for a non-zero exit too, so the reader sees what the program printed
    // about an unreachable host.
    r["success"] = run.exit_code == 0;
    r["output"] = text::strip(run.stdout_text);
  } catch (const TimeoutError&) {
    r["success"] = false;
    r["error"] = "Timeout";
  }
  return r;
}

}  // namespace

// Works on code points, not bytes, so that the control range 0x80 to 0x9F does not catch parts of
// ordinary letters: É is stored as the bytes C3 89 but is code point 0xC9, and passes.
bool is_unsafe_target(const std::string& target) {
  if (!target.empty() && target.front() == '-') return true;
  bool control = false;
  text::for_each_code_point(target, [&](char32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) control = true;
  });
  return control;
}

json connections_result(const std::vector<SocketEntry>& sockets) {
  std::vector<json> list;
  for (const SocketEntry& s : sockets) {
    if (s.status != "ESTABLISHED") continue;
    json e = json::object();
    e["local"] = endpoint_text(s.local);
    e["remote"] = endpoint_text(s.remote);
    e["status"] = "ESTABLISHED";
    e["pid"] = s.pid ? json(*s.pid) : json(nullptr);
    list.push_back(std::move(e));
  }
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    return a["remote"].get_ref<const std::string&>() < b["remote"].get_ref<const std::string&>();
  });
  json r = json::object();
  r["action"] = "connections";
  // The total is taken before the cut: with 250 established connections it says 250 while the list
  // holds the first 100 in sorted order.
  r["total"] = list.size();
  json first = json::array();
  for (std::size_t i = 0; i < list.size() && i < MAX_CONNECTIONS; ++i)
    first.push_back(std::move(list[i]));
  r["connections"] = std::move(first);
  return r;
}

// Takes the first IPv4 and the first link-layer address of each interface and ignores further
// ones; a kind that is absent stays null. An interface without an entry in the status table is
// reported as down with speed 0.
json adapters_result(const std::vector<NetInterface>& interfaces,
                     const std::map<std::string, InterfaceStatus>& stats) {
  json list = json::array();
  for (const NetInterface& nic : interfaces) {
    json ipv4 = nullptr, mac = nullptr;
    for (const InterfaceAddress& a : nic.addresses) {
      if (a.family == "AF_INET" && ipv4.is_null()) ipv4 = a.address;
      if (a.family == "AF_LINK" && mac.is_null()) mac = a.address;
    }
    const auto st = stats.find(nic.name);
    json e = json::object();
    e["name"] = nic.name;
    e["ipv4"] = std::move(ipv4);
    e["mac"] = std::move(mac);
    e["is_up"] = st != stats.end() && st->second.is_up;
    e["speed_mbps"] = st != stats.end() ? st->second.speed_mbps : 0;
    list.push_back(std::move(e));
  }
  json r = json::object();
  r["action"] = "adapters";
  r["total"] = list.size();
  r["adapters"] = std::move(list);
  return r;
}

json CheckNetworkTool::_get_connections(const Host& host) {
  return connections_result(host.facility->net_connections());
}

json CheckNetworkTool::_get_adapters(const Host& host) {
  const auto interfaces = host.facility->net_if_addrs();
  return adapters_result(interfaces, host.facility->net_if_stats());
}

// An action that is missing, not a string or unknown ends in the adapters listing.
boost::asio::awaitable<json> CheckNetworkTool::execute(ToolContext ctx, json params) {
  const Host& h = ctx.host;
  const json* a = find_param(params, "action");
  const std::string action = a && a->is_string() ? a->get<std::string>() : "adapters";
  if (action == "ping" || action == "dns") {
    const std::string target =
        param_string(params, "target", action == "ping" ? PING_DEFAULT_TARGET : DNS_DEFAULT_TARGET);
    if (is_unsafe_target(target)) {
      // ping and nslookup would read it as an option (or a cut-short name): start nothing.
      co_return json{{"action", action},
                     {"target", target},
                     {"success", false},
                     {"error", "Invalid target: a host name or address is expected"}};
    }
    // The host is captured by reference, which holds because ctx stays in the coroutine frame
    // until the awaited job is done; action and target are copied.
    auto job = [&h, action, target] { return probe(h, action, target); };
    co_return co_await run_blocking(std::move(job));
  }
  auto job = [&h, connections = action == "connections"] {
    return connections ? _get_connections(h) : _get_adapters(h);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velarix::tools
