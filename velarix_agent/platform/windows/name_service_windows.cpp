// Windows keeps no POSIX name service: the enumerations are empty.
#include "velarix_agent/platform/name_service.hpp"

namespace velarix::name_service {

std::vector<User> users(std::size_t) { return {}; }
std::vector<Group> groups(std::size_t) { return {}; }

}  // namespace velarix::name_service
