// Scaffold: the Windows process runner is being written (process_windows.cpp replaces this).
#include <stdexcept>

#include "velarix_agent/platform/children.hpp"
#include "velarix_agent/platform/process.hpp"

namespace velarix {

std::shared_ptr<ProcessRunner> make_process_runner() {
  throw std::runtime_error("the Windows process runner is not built yet");
}
void kill_all_children() {}
bool children_stopped() { return false; }
void reset_children_for_tests() {}

}  // namespace velarix
