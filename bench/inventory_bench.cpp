// Inventory figures, one per line ("name value unit"):
//   snapshot_cached_median_ms   the snapshot on this machine once the hardware profile is cached
//   live_metrics_median_us      one heartbeat data object on this machine
//   loop_lag_during_snapshot_max_ms  the worst delay of a heartbeat-sized task on the event
//                               loop while a 2-second snapshot runs on the worker pool
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "velarix_agent/async.hpp"
#include "velarix_agent/inventory/snapshot.hpp"
#include "tests/support/fakes.hpp"
#include "velarix_agent/platform/host.hpp"

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;
using namespace velarix;

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main() {
  Host& real = host();

  inventory::_get_system_info(real);  // fills the hardware-profile cache
  std::vector<double> snap;
  for (int i = 0; i < 30; ++i) {
    auto t0 = Steady::now();
    inventory::_get_system_info(real);
    snap.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::printf("snapshot_cached_median_ms %.2f ms\n", median(snap));

  std::vector<double> metrics;
  for (int batch = 0; batch < 50; ++batch) {
    constexpr int N = 200;
    auto t0 = Steady::now();
    for (int i = 0; i < N; ++i) inventory::_get_live_metrics(real);
    metrics.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count() / N);
  }
  std::printf("live_metrics_median_us %.1f us\n", median(metrics));

  // A Windows snapshot whose graphics query takes 2 seconds.
  Host slow = fake_host("Windows");
  // (the other commands are not scripted: they fail at once)
  fakes_of(slow).runner.on({"powershell", "-NoProfile", "-Command", inventory::GPU_QUERY_COMMAND},
                           [](const ScriptedRunner::Argv&, const RunOptions&) {
                                   std::this_thread::sleep_for(std::chrono::seconds(2));
                                   return RunResult{1, "", ""};
                                 });
  asio::io_context io;
  double worst_ms = 0;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await run_blocking([&] { return inventory::_get_system_info(slow); });
    done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!done) {
      auto due = Steady::now() + std::chrono::milliseconds(50);
      t.expires_at(due);
      co_await t.async_wait(asio::use_awaitable);
      inventory::_get_live_metrics(real);  // the heartbeat's own work
      worst_ms = std::max(worst_ms,
                          std::chrono::duration<double, std::milli>(Steady::now() - due).count());
    }
  }, asio::detached);
  auto t0 = Steady::now();
  io.run();
  std::printf("slow_snapshot_duration_ms %.0f ms\n",
              std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  std::printf("loop_lag_during_snapshot_max_ms %.2f ms\n", worst_ms);
  return 0;
}
