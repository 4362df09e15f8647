/*
 * Fills a Host with the running system's lookups, clock, worker pool and facilities, and keeps one
 * such Host for the process, built on the first call of host().
 */
#include "velarix_agent/platform/host.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/host_system.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/registry.hpp"
#include "velarix_agent/platform/system_lookups.hpp"

namespace velarix {

Host make_real_host() {
  Host h;
  h.os_name = real_os_name();
  h.env_lookup = host_system::env_var;
  h.home_lookup = host_system::home_dir;
  h.euid_lookup = host_system::effective_uid;
  h.parent_pid_lookup = host_system::parent_pid;
  h.clock = std::make_shared<Clock>();
  h.workers = &worker_pool();
  h.runner = make_process_runner();
  h.facility = make_system_facility();
  h.registry = make_system_registry();
  return h;
}

static std::unique_ptr<Host>& host_slot() {
  static std::unique_ptr<Host> slot;
  return slot;
}

Host& host() {
  auto& slot = host_slot();
  // The test and the build take no lock, so the first call must return before another thread
  // calls.
  if (!slot) slot = std::make_unique<Host>(make_real_host());
  return *slot;
}

}  // namespace velarix
