#pragma once
// The Windows service host: the process's single service "VelarixAgent" under the Service
// Control Manager. The launcher hands over the agent's worker routine; the host runs the
// dispatcher, reports the service states, writes the event-log entries and starts the worker
// thread. The sequence of states and the handlers' rules are the portable ServiceHost below
// (tested everywhere); service_windows.cpp connects it to the Win32 service interface, and
// the other systems have a stand-in that throws.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velarix::service {

inline constexpr const char* SERVICE_NAME = "VelarixAgent";
inline constexpr const char* DISPLAY_NAME = "Velarix Security Agent";
inline constexpr const char* DESCRIPTION =
    "Velarix AI Security Agent - monitors and protects the system";

// What the agent's worker thread runs (setup_logging, the main routine on an event loop of
// its own). It must contain its own errors; when it returns, only that thread ends.
using AgentWorker = std::function<void()>;

// Enters the service control dispatcher with "VelarixAgent" as the process's only service
// and returns when the dispatcher returns (the service has stopped). The worker thread may
// still run then: the caller ends the process without waiting for it. Throws
// std::system_error when the dispatcher cannot start (1063: the process was not started by
// the Service Control Manager), std::runtime_error where there is no service framework.
void run_as_service(AgentWorker worker);

// The service states and controls as the Service Control Manager numbers them.
enum class State : std::uint32_t { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };
enum class Control : std::uint32_t { stop = 1, interrogate = 4, shutdown = 5 };

struct StatusReport {
  State state = State::stopped;
  bool accepts_stop = false;  // stop and shutdown requests are accepted (running only)
  std::uint32_t checkpoint = 0;  // counts up while a state is pending, 0 otherwise
  std::uint32_t wait_hint_ms = 0;
  bool operator==(const StatusReport&) const = default;
};

enum class EventEntry { service_started, service_stopped };

// What the host needs of the operating system's service interface.
class ServiceRuntime {
 public:
  virtual ~ServiceRuntime() = default;
  virtual void report_status(const StatusReport& status) = 0;
  // An information entry in the event log; failures are the runtime's to swallow.
  virtual void write_event(EventEntry entry, const std::vector<std::string>& strings) = 0;
  virtual void start_worker() = 0;      // a background thread: it never keeps the process up
  virtual void wait_stop_event() = 0;   // without a time limit
  virtual void signal_stop_event() = 0;
};

// The insertion strings of both event-log entries: the service name and an empty string.
std::vector<std::string> event_strings();

// The service's life from the framework's side: service_main runs on the dispatcher's
// service thread (start pending, running, the run handler, stopped), on_control on the
// thread the framework calls the control handler on.
class ServiceHost {
 public:
  explicit ServiceHost(ServiceRuntime& runtime) : runtime_(runtime) {}

  // Reports start pending and running, runs the run handler (entry, worker, wait for the
  // stop event, entry) and reports stopped once it returns.
  void service_main();
  // The control handler. Stop and shutdown while running: stop pending, then the stop
  // event; again while stopping: nothing more. Interrogate: the current status again.
  // Returns false for a control the service does not accept now (ERROR_CALL_NOT_IMPLEMENTED).
  bool on_control(std::uint32_t control);

  State state() const;

 private:
  void report_locked(State state);

  ServiceRuntime& runtime_;
  mutable std::mutex mutex_;  // one status at a time, in order, from both threads
  StatusReport current_{State::start_pending};  // until service_main reports it
};

}  // namespace velarix::service
