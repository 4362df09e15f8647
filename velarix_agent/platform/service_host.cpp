#include "velarix_agent/platform/service_host.hpp"

namespace velarix::service {

namespace {
// How long the Service Control Manager should wait before it expects the next report of a
// pending state (the states here move on at once; the hint only matters on a busy machine).
constexpr std::uint32_t PENDING_WAIT_HINT_MS = 5000;
}  // namespace

std::vector<std::string> event_strings() { return {SERVICE_NAME, ""}; }

void ServiceHost::report_locked(State state) {
  const bool pending = state == State::start_pending || state == State::stop_pending;
  StatusReport next;
  next.state = state;
  next.accepts_stop = state == State::running;
  next.checkpoint = pending ? (current_.state == state ? current_.checkpoint + 1 : 1) : 0;
  next.wait_hint_ms = pending ? PENDING_WAIT_HINT_MS : 0;
  current_ = next;
  runtime_.report_status(current_);
}

void ServiceHost::service_main() {
  {
    std::lock_guard lock(mutex_);
    report_locked(State::start_pending);
    report_locked(State::running);
  }
  // The run handler.
  runtime_.write_event(EventEntry::service_started, event_strings());
  runtime_.start_worker();
  runtime_.wait_stop_event();
  runtime_.write_event(EventEntry::service_stopped, event_strings());
  // The framework's part once the run handler has returned.
  std::lock_guard lock(mutex_);
  report_locked(State::stopped);
}

bool ServiceHost::on_control(std::uint32_t control) {
  bool signal = false;
  {
    std::lock_guard lock(mutex_);
    switch (control) {
      case static_cast<std::uint32_t>(Control::interrogate):
        runtime_.report_status(current_);
        return true;
      case static_cast<std::uint32_t>(Control::stop):
      case static_cast<std::uint32_t>(Control::shutdown):
        if (current_.state == State::stop_pending || current_.state == State::stopped) return true;
        if (current_.state != State::running) return false;
        report_locked(State::stop_pending);  // the stop handler: stop pending, then the event
        signal = true;
        break;
      default:
        return false;
    }
  }
  if (signal) runtime_.signal_stop_event();
  return true;
}

State ServiceHost::state() const {
  std::lock_guard lock(mutex_);
  return current_.state;
}

}  // namespace velarix::service
