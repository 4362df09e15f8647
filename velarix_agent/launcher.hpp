#pragma once
// The launcher `run` (chooses the run mode) and the main routine `main`.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velarix {

class AgentConnection;
class Host;

struct LauncherHooks {
  // Called after load_all_tools; test programs register extra tools here.
  std::function<void()> after_tools_loaded;
  // The poll period while a user-started instance gives way to the running service
  // (test programs shorten it).
  std::chrono::seconds give_way_period{60};
  // The idle daemon's period between two reads of config.json (test programs shorten it).
  std::chrono::seconds daemon_idle_period{30};
  // The deadline of every tool request (test programs shorten it); empty: the connection's
  // own (tool_request_deadline).
  std::function<std::chrono::steady_clock::duration(const std::string&)> request_deadline;
};

// Returns the process's exit status for the early modes (a configuration error,
// activation by code); the foreground run ends the process itself with its status, so
// that work abandoned at a stop is never waited for.
int run(int argc, char** argv, const LauncherHooks& hooks = {});

// The main routine on `host` (the process-wide one, which outlives it); completes with the
// exit status (1: invalid configuration).
boost::asio::awaitable<int> agent_main(const Host& host, LauncherHooks hooks);

// The log handlers from the process-wide configuration (its log level, the console when
// there is a standard output, agent.log in its data folder when that can be created); once
// per process, like logging::setup_logging. Shared by the main routines and the service.
void setup_logging_from_config();

// Shared by the main routine and the daemon main routine: load_all_tools, the test hook,
// "All security tools loaded"; execute_tool on `host` as the connection's tool handler, and
// the hooks' request deadline when they give one.
void _load_tools(const LauncherHooks& hooks);
void _register_tool_handler(AgentConnection& connection, const Host& host,
                            const LauncherHooks& hooks);

bool _is_windows_service(const Host& host, const std::vector<std::string>& args);
bool _running_as_system();
bool _service_running(const std::string& name = "VelarixAgent");

// The answers and actions the launcher's Windows steps rely on: the real ones in `run`,
// fakes in tests (no Wine process is ever LocalSystem).
struct WindowsHosting {
  std::function<bool()> is_windows_service;
  std::function<bool()> running_as_system;
  std::function<bool()> service_running;
  std::function<void()> run_as_service;  // returns when the dispatcher returns
  std::function<void(std::chrono::seconds)> sleep;
};

// The service step: true when the service host ran to its end (the process ends next);
// false when this is no service start or the host failed (swallowed, without a log line).
bool _host_as_service(const WindowsHosting& hosting);

// Giving way: on Windows, outside LocalSystem, sleeps in `period` steps while the service
// runs; the first check comes before any sleep.
void _give_way_to_service(const std::string& os_name, const WindowsHosting& hosting,
                          std::chrono::seconds period);

// `routine` on a new event loop of the calling thread, until it completes or something stops
// the loop; returns its exit status (0 when the loop was stopped first) and rethrows its
// error. The loop is never destroyed: work it abandoned (a worker job, a name look-up, a
// coroutine frame) may still refer to it when the thread or the process ends.
int _run_on_new_loop(
    const std::function<boost::asio::awaitable<int>(boost::asio::io_context&)>& routine);

// The main routine on a new event loop of the calling thread (_run_on_new_loop).
int _run_main_routine(const Host& host, const LauncherHooks& hooks);

// The service's worker thread: setup_logging, "Agent starting via Windows Service", the main
// routine; its error is logged as "Agent crashed: ..." and an invalid configuration only
// returns. Nothing escapes: the thread ends, the service stays up.
void _run_agent(const std::function<int()>& main_routine);

}  // namespace velarix
