#include "velarix_agent/setup_gui.hpp"

#include "velarix_agent/logging.hpp"

namespace velarix {

// The Kelvo ID lookup and the activation request are not built yet: the lookup finds
// nothing, so every attempt ends as it does on a machine without Velarix Desktop.
bool auto_activate() {
  log::warning("Velarix Desktop ID not found. Waiting for Desktop to be configured...");
  return false;
}

}  // namespace velarix
