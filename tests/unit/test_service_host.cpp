// The service host's sequence of states and its control handler, against a recording runtime
// (the Win32 one only forwards these calls).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velarix_agent/platform/service_host.hpp"

namespace vx_unit_service_host {

using namespace velarix::service;

namespace {

std::string describe(const StatusReport& r) {
  static const char* names[] = {"?", "stopped", "start_pending", "stop_pending", "running"};
  return std::string("status ") + names[static_cast<int>(r.state)] +
         (r.accepts_stop ? " accepts" : "") + " cp" + std::to_string(r.checkpoint) +
         (r.wait_hint_ms ? " hint" : "");
}

// Records every call in order; the stop event behaves like an auto-reset event (a signal
// before the wait is not lost).
class RecordingRuntime : public ServiceRuntime {
 public:
  void report_status(const StatusReport& s) override { add(describe(s)); }
  void write_event(EventEntry e, const std::vector<std::string>& strings) override {
    std::string line = e == EventEntry::service_started ? "event started" : "event stopped";
    for (const auto& s : strings) line += " [" + s + "]";
    add(line);
  }
  void start_worker() override { add("worker"); }
  void wait_stop_event() override {
    add("wait");
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return signalled_; });
    signalled_ = false;
  }
  void signal_stop_event() override {
    add("signal");
    std::lock_guard lock(m_);
    signalled_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  bool wait_for(const std::string& call) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& c : calls_)
        if (c == call) return true;
      return false;
    });
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
  std::vector<std::string> calls_;
};

}  // namespace

TEST(ServiceHost, LifeFromStartToStopInOrder) {
  for (Control stop : {Control::stop, Control::shutdown}) {
    SCOPED_TRACE(static_cast<int>(stop));
    RecordingRuntime rt;
    ServiceHost host(rt);
    std::thread service([&] { host.service_main(); });
    ASSERT_TRUE(rt.wait_for("wait"));
    EXPECT_EQ(host.state(), State::running);
    EXPECT_TRUE(host.on_control(static_cast<std::uint32_t>(stop)));
    service.join();
    EXPECT_EQ(host.state(), State::stopped);
    const std::vector<std::string> expected = {
        "status start_pending cp1 hint",
        "status running accepts cp0",
        "event started [VelarixAgent] []",
        "worker",
        "wait",
        "status stop_pending cp1 hint",  // reported before the run handler is woken
        "signal",
        "event stopped [VelarixAgent] []",
        "status stopped cp0",
    };
    EXPECT_EQ(rt.calls(), expected);
  }
}

TEST(ServiceHost, ControlsByState) {
  RecordingRuntime rt;
  ServiceHost host(rt);
  // Before the service runs: no stop accepted.
  EXPECT_FALSE(host.on_control(static_cast<std::uint32_t>(Control::stop)));
  EXPECT_TRUE(rt.calls().empty());

  std::thread service([&] { host.service_main(); });
  ASSERT_TRUE(rt.wait_for("wait"));
  const std::size_t before = rt.calls().size();
  // Pause, continue, parameter change, and an unknown code: not accepted, nothing reported.
  for (std::uint32_t c : {2u, 3u, 6u, 0x7fu}) EXPECT_FALSE(host.on_control(c)) << c;
  EXPECT_EQ(rt.calls().size(), before);
  // Interrogate repeats the current status.
  EXPECT_TRUE(host.on_control(static_cast<std::uint32_t>(Control::interrogate)));
  EXPECT_EQ(rt.calls().back(), "status running accepts cp0");

  EXPECT_TRUE(host.on_control(static_cast<std::uint32_t>(Control::stop)));
  service.join();
  // A stop or shutdown after the stop: accepted, but no second stop pending or signal.
  EXPECT_TRUE(host.on_control(static_cast<std::uint32_t>(Control::shutdown)));
  EXPECT_TRUE(host.on_control(static_cast<std::uint32_t>(Control::stop)));
  const auto calls = rt.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "signal"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "status stop_pending cp1 hint"), 1);
  EXPECT_EQ(calls.back(), "status stopped cp0");
}

}  // namespace vx_unit_service_host
