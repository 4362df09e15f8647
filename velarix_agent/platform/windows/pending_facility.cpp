// Scaffold: the Windows system facility is being written (facility_windows.cpp replaces this).
#include <stdexcept>

#include "velarix_agent/platform/facility.hpp"

namespace velarix {

std::shared_ptr<SystemFacility> make_system_facility() {
  throw std::runtime_error("the Windows system facility is not built yet");
}

}  // namespace velarix
