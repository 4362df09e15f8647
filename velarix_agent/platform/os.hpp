#pragma once
// Which system the agent runs on, as one value (Host::os()).
#include <string_view>

namespace velarix {

// The systems the agent tells apart. Code that differs by system branches on this value; the
// OS name itself is what the server is told (system_info, the snapshot, the unsupported-system
// answers).
enum class Os { windows, darwin, linux, other };

// The system of an OS name as uname reports it: "Windows", "Darwin" and "Linux" exactly,
// every other name (FreeBSD, ...) is `other`.
constexpr Os os_of(std::string_view os_name) {
  if (os_name == "Windows") return Os::windows;
  if (os_name == "Darwin") return Os::darwin;
  if (os_name == "Linux") return Os::linux;
  return Os::other;
}

}  // namespace velarix
