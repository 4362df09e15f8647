// system_info on Windows: the account check.
#include <exception>

#include "velarix_agent/platform/native.hpp"
#include "velarix_agent/tools/system_info/parts.hpp"

namespace velarix::tools::system_info_parts {

bool windows::runs_as_local_system() {
  try {
    return native::process_user_sid() == native::LOCAL_SYSTEM_SID;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velarix::tools::system_info_parts
