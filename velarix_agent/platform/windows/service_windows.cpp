// The service host on the Win32 service interface: StartServiceCtrlDispatcherW with the one
// service of this process, RegisterServiceCtrlHandlerExW, SetServiceStatus, an unnamed
// auto-reset event for the stop request and the event log (RegisterEventSourceW).
#include <windows.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "velarix_agent/platform/service_host.hpp"
#include "velarix_agent/platform/windows/wide.hpp"

namespace velarix::service {

namespace {

constexpr wchar_t SERVICE_NAME_W[] = L"VelarixAgent";
// Event identifiers of the two information entries (no message file is registered: the
// event log shows the identifier with the insertion strings).
constexpr DWORD EVENT_SERVICE_STARTED = 1;
constexpr DWORD EVENT_SERVICE_STOPPED = 2;

SERVICE_STATUS to_native(const StatusReport& r) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = static_cast<DWORD>(r.state);
  s.dwControlsAccepted = r.accepts_stop ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  s.dwWin32ExitCode = NO_ERROR;
  s.dwServiceSpecificExitCode = 0;
  s.dwCheckPoint = r.checkpoint;
  s.dwWaitHint = r.wait_hint_ms;
  return s;
}

class Win32Runtime final : public ServiceRuntime {
 public:
  explicit Win32Runtime(AgentWorker worker) : worker_(std::move(worker)) {
    // Unnamed, auto-reset, not signalled.
    stop_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!stop_event_) {
      throw std::system_error(wide::last_error_code(), "CreateEventW");
    }
  }
  // The process ends after the dispatcher returns; the handles go with it.

  void set_status_handle(SERVICE_STATUS_HANDLE h) { status_handle_ = h; }

  void report_status(const StatusReport& status) override {
    SERVICE_STATUS s = to_native(status);
    SetServiceStatus(status_handle_, &s);
  }

  void write_event(EventEntry entry, const std::vector<std::string>& strings) override {
    HANDLE source = RegisterEventSourceW(nullptr, SERVICE_NAME_W);
    if (!source) return;  // no event log: the service runs on without its entries
    std::vector<std::wstring> texts;
    for (const auto& s : strings) texts.push_back(wide::to_utf16(s));
    std::vector<LPCWSTR> pointers;
    for (const auto& t : texts) pointers.push_back(t.c_str());
    const DWORD id =
        entry == EventEntry::service_started ? EVENT_SERVICE_STARTED : EVENT_SERVICE_STOPPED;
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr,
                 static_cast<WORD>(pointers.size()), 0, pointers.data(), nullptr);
    DeregisterEventSource(source);
  }

  void start_worker() override {
    // Detached: nothing joins it, and the process ends with it still running.
    try {
      std::thread(worker_).detach();
    } catch (const std::system_error&) {
      // No thread: the service runs on without its agent, as after a crash of the agent.
    }
  }

  void wait_stop_event() override { WaitForSingleObject(stop_event_, INFINITE); }
  void signal_stop_event() override { SetEvent(stop_event_); }

 private:
  AgentWorker worker_;
  HANDLE stop_event_ = nullptr;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
};

// ServiceMain receives no context: the one service of this process is reached through this
// pointer, set before the dispatcher starts and valid until it returns.
AgentWorker* g_worker = nullptr;

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* host = static_cast<ServiceHost*>(context);
  return host->on_control(control) ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  if (!g_worker) return;
  try {
    // Lives until the process ends: the control handler may still be called on another
    // thread while this function returns.
    auto* runtime = new Win32Runtime(*g_worker);
    auto* host = new ServiceHost(*runtime);
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(SERVICE_NAME_W, control_handler, host);
    if (!h) return;
    runtime->set_status_handle(h);
    host->service_main();
  } catch (...) {
    // Nothing can be reported without a status handle; the dispatcher returns when the
    // Service Control Manager gives up on the start.
  }
}

}  // namespace

void run_as_service(AgentWorker worker) {
  g_worker = &worker;
  SERVICE_TABLE_ENTRYW table[] = {
      {const_cast<LPWSTR>(SERVICE_NAME_W), service_main},
      {nullptr, nullptr},
  };
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  const DWORD error = ok ? NO_ERROR : GetLastError();
  g_worker = nullptr;
  if (!ok) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "StartServiceCtrlDispatcherW");
  }
}

}  // namespace velarix::service
