// The Win32 error numbers the file callers tell apart, as generic-category codes.
#include "velarix_agent/platform/system_lookups.hpp"

namespace velarix::file {

std::error_code from_windows_error(unsigned long code) {
  using std::errc;
  auto generic = [](errc e) { return std::make_error_code(e); };
  switch (code) {
    // Codes grouped in one case can't be told apart afterwards: 2 and 3 both compare equal to
    // no_such_file_or_directory.
    case 2: case 3: case 15: case 53: case 67: case 161:
      return generic(errc::no_such_file_or_directory);
    case 5: case 19: case 32: case 33:
      return generic(errc::permission_denied);
    // Kept apart from the permission_denied group above, so a caller testing for that value alone
    // doesn't match this code.
    case 1314: return generic(errc::operation_not_permitted);
    case 80: case 183: return generic(errc::file_exists);
    case 17: return generic(errc::cross_device_link);
    case 267: return generic(errc::not_a_directory);
    case 145: return generic(errc::directory_not_empty);
    case 39: case 112: return generic(errc::no_space_on_device);
    case 109: case 232: return generic(errc::broken_pipe);
    case 6: return generic(errc::bad_file_descriptor);
    case 1921: return generic(errc::too_many_symbolic_link_levels);
    case 87: case 123: return generic(errc::invalid_argument);
    case 206: return generic(errc::filename_too_long);
    case 8: case 14: return generic(errc::not_enough_memory);
    case 50: return generic(errc::not_supported);
    case 995: return generic(errc::operation_canceled);
    // An unlisted code keeps its number in the system category, so its own message stays
    // available. Code 0 also lands here and gives an error_code that tests false.
    default: return {static_cast<int>(code), std::system_category()};
  }
}

}  // namespace velarix::file
