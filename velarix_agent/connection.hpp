#pragma once
// The control channel: one WebSocket connection to the management server, kept up with
// back-off, carrying the snapshot, heartbeats, tool requests and chat.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "velarix_agent/async.hpp"
#include "velarix_agent/config.hpp"
#include "velarix_agent/inventory/providers.hpp"
#include "velarix_agent/json.hpp"
#include "velarix_agent/net/tls.hpp"
#include "velarix_agent/net/ws_client.hpp"
#include "velarix_agent/notification.hpp"
#include "velarix_agent/platform/memory.hpp"
#include "velarix_agent/task_group.hpp"

namespace velarix {

// The macOS error numbers of network failures (host name not known, address not available,
// network unreachable, timed out, host down, host unreachable). A system or generic error
// with one of these numbers counts as a network error (the shorter reconnect ceiling); the
// reconnect rule compares the raw number on every system, as the server side expects.
inline const std::set<int> MACOS_NETWORK_ERRNOS = {8, 49, 51, 60, 64, 65};
inline constexpr std::int64_t NETWORK_ERROR_MAX_DELAY = 10;
inline constexpr int EXECUTION_SLOTS = 3;
// The longest wait the connection makes (heartbeat interval, reconnect delay): about 31
// years, far below what a steady-clock time point can hold.
inline constexpr double MAX_WAIT_SECONDS = 1e9;
// How long `start` waits, after the connection loop has ended, for its tasks to finish.
inline constexpr std::chrono::milliseconds TASK_DRAIN_BOUND{1000};
// Every tool request has a deadline from the moment it gets its slot: at the deadline the
// server gets an error result for it and the slot is free again, whatever the tool is doing
// (a call stuck on a dead mount keeps its worker thread, not the slot). The default holds
// for every tool but the malware scan, whose own time-outs run longer; nothing waits more
// than the cap.
inline constexpr std::chrono::seconds TOOL_REQUEST_DEADLINE{300};
inline constexpr std::chrono::seconds SCAN_REQUEST_DEADLINE{3600};
inline constexpr std::chrono::seconds TOOL_REQUEST_DEADLINE_CAP{3600};
std::chrono::steady_clock::duration tool_request_deadline(const std::string& tool_name);
// The longest tool result (its JSON text) the server is sent: a longer one is replaced by an
// error result for its request, so a list that a local user can grow never becomes a message
// the server refuses.
inline constexpr std::size_t MAX_TOOL_RESULT_BYTES = 16 * 1024 * 1024;
// After a result message this long or longer has been written, the agent gives memory back
// as it does when it goes idle: the pages the tool and the message took would otherwise stay
// (check_disk_usage over a million entries, a 0.6 MB result, left 7 MB above the idle agent).
inline constexpr std::size_t RELEASE_AFTER_RESULT_BYTES = 256 * 1024;

bool _is_network_error(const std::exception_ptr& error);
std::int64_t _next_reconnect_delay(std::int64_t current, bool network_error,
                                   std::int64_t max_delay);

// How a message field is written into log lines: text as is, a missing value as "None",
// anything else as its JSON text.
std::string render_value(const json* value);

class AgentConnection {
 public:
  using ToolHandler = std::function<boost::asio::awaitable<json>(std::string, json)>;

  // The agent passes config() and default_inventory_providers(host) of the Host it runs with.
  AgentConnection(const AgentConfig& cfg, InventoryProviders providers);

  void register_tool_handler(ToolHandler handler) { _tool_handler = std::move(handler); }
  // Runs the connection loop until stop(). Before returning, every task the manager
  // started is cancelled and waited for (at most TASK_DRAIN_BOUND); tasks_left() tells
  // whether some are still bound to an uncancellable worker job.
  boost::asio::awaitable<void> start();
  // Ends the connection manager: opening, snapshot and reconnect waits are abandoned,
  // running tool requests are cancelled (their child processes killed), queued ones are
  // dropped and no tool result is sent any more; an open connection gets the normal
  // closing handshake.
  boost::asio::awaitable<void> stop();
  std::size_t tasks_left() const { return _tasks.size(); }

  // The TLS client context for a wss:// server URL, or none.
  std::shared_ptr<net::TlsContext> _get_ssl_context() const;
  std::string control_url() const;

  // Tests: connection settings (time-outs, sizes) and the way connections are opened.
  net::WsOptions ws_options;
  using Connector = std::function<boost::asio::awaitable<std::shared_ptr<net::WsConnection>>(
      std::string, std::shared_ptr<net::TlsContext>, net::WsOptions)>;
  Connector connector = net::ws_connect;
  // Tests: the deadline of a tool request (tool_request_deadline, never above the cap).
  std::function<std::chrono::steady_clock::duration(const std::string&)> request_deadline =
      tool_request_deadline;
  // Tests: the longest result sent (MAX_TOOL_RESULT_BYTES), and how memory is given back
  // (after the connect round, the second heartbeat and a long result).
  std::size_t max_result_bytes = MAX_TOOL_RESULT_BYTES;
  std::function<void()> release_memory = release_idle_memory;

 private:
  using Ws = std::shared_ptr<net::WsConnection>;
  boost::asio::awaitable<void> _connect_control();
  boost::asio::awaitable<void> _run_connection(Ws ws);
  boost::asio::awaitable<void> _heartbeat_loop(Ws ws);
  boost::asio::awaitable<void> _control_loop(Ws ws);
  void _handle_message(std::string text, const Ws& ws);
  template <typename T>
  boost::asio::awaitable<T> _until_stopped(boost::asio::awaitable<T> op);
  boost::asio::awaitable<json> _collect_snapshot();
  boost::asio::awaitable<void> _handle_tool_execution(json data, Ws ws);
  // What a tool run hands to its request: the outcome, or that the request stopped waiting.
  struct ToolRun {
    Outcome<json> outcome;
    bool abandoned = false;  // the request's deadline passed: the tool's answer goes nowhere
  };
  static boost::asio::awaitable<void> _run_tool(std::shared_ptr<ToolRun> run, ToolHandler handler,
                                                std::string tool_name, json params);
  boost::asio::awaitable<void> _update_public_ip(Ws ws);
  boost::asio::awaitable<void> _report_public_ip(Ws ws);

  const AgentConfig& _cfg;
  boost::asio::any_io_executor _loop;
  InventoryProviders _providers;
  Ws control_ws;
  bool _running = false;
  ChatWindow _chat_window;
  AsyncSemaphore _tool_semaphore{EXECUTION_SLOTS};
  ToolHandler _tool_handler;
  // Aborts the current wait of the connection loop (opening, snapshot, reconnect delay).
  boost::asio::cancellation_signal _wait_signal;
  // Heartbeat loops, public-address updates and tool requests; last, so it goes first.
  TaskGroup _tasks;
};

}  // namespace velarix
