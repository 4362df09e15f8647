/*
 * Refuses service mode on Linux by throwing std::runtime_error.
 */
#include <stdexcept>

#include "velarix_agent/platform/service_host.hpp"

namespace velarix::service {

// Never returns normally; the worker is not run.
void run_as_service(AgentWorker) {
  throw std::runtime_error("no Windows service framework on this system");
}

}  // namespace velarix::service
