#pragma once
// The macOS launchd daemon host. launchd starts the agent (as root) from the property list
// installed with it; the launcher asks `is_launchd_managed` and hands over to
// `run_as_daemon`, which runs the daemon main routine on a new event loop and ends the
// agent cleanly on SIGTERM or SIGINT. Plain POSIX apart from the OS name, so on Linux it
// runs for real through the Host's OS name and parent pid.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "velarix_agent/launcher.hpp"
#include "velarix_agent/task_group.hpp"

namespace velarix {

class AgentConnection;

// launchd's process ID: a parent process ID of 1 means a launchd start.
inline constexpr long LAUNCHD_PID = 1;

// True on macOS when the parent process is launchd; false on every other system and when
// the parent process ID cannot be read.
bool is_launchd_managed(const Host& host);

// Runs the daemon main routine on a new event loop of the calling thread until it ends or a
// signal has stopped the agent. Returns the exit status (0 after a shutdown, 1 for an
// invalid configuration); rethrows the routine's error (config.json unreadable while idling,
// the connection loop crashed), which sends the launcher on to the foreground run. The loop
// is never destroyed: the tasks it abandons at a shutdown never resume.
int run_as_daemon(const Host& host, const LauncherHooks& hooks);

// The daemon main routine on `loop` (the loop that runs it).
boost::asio::awaitable<int> _daemon_main(const Host& host, LauncherHooks hooks,
                                         boost::asio::io_context& loop);

// SIGTERM and SIGINT while the connection manager runs: each calls `_shutdown` with the
// signal's name on the loop's thread. The handlers are the loop's own; where the loop cannot
// take a signal, a process handler records it and a timer of the loop hands it over.
class DaemonSignals {
 public:
  DaemonSignals(boost::asio::io_context& loop, AgentConnection& connection);
  ~DaemonSignals();
  DaemonSignals(const DaemonSignals&) = delete;
  DaemonSignals& operator=(const DaemonSignals&) = delete;

  // `loop_handlers` false forces the process-handler path (tests).
  void _install_signal_handlers(bool loop_handlers = true);
  // "Received %s, shutting down agent...", then the connection manager's stop on the loop;
  // once it has stopped, the loop stops. A second signal only logs.
  void _shutdown(const std::string& signal_name);

  // Waits (at most `bound`) for the stop a signal started.
  boost::asio::awaitable<bool> wait_stopped(std::chrono::steady_clock::duration bound) {
    return stop_task_.wait(bound);
  }
  bool fallback_in_use() const { return !fallback_.empty(); }

 private:
  void arm();
  void poll_fallback();

  boost::asio::io_context& loop_;
  AgentConnection& connection_;
  boost::asio::signal_set loop_signals_;
  std::vector<int> fallback_;  // the signals whose process handler is installed
  boost::asio::steady_timer poll_timer_;
  // Handlers already queued when this object goes away find it gone through this.
  std::shared_ptr<DaemonSignals*> self_;
  bool stopping_ = false;
  TaskGroup stop_task_;
};

// The name the daemon logs for a signal number ("SIGTERM", "SIGINT").
const char* daemon_signal_name(int signal_number);

}  // namespace velarix
