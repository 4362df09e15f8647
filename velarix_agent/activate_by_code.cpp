#include "velarix_agent/activate_by_code.hpp"

#include "velarix_agent/logging.hpp"

namespace velarix {

// Not built yet: the mode exists so that the launcher's order of checks is complete.
bool activate_with_code(const std::string&) {
  log::error("Activation by code is not available in this build");
  return false;
}

}  // namespace velarix
