/*
 * Turns a caught exception into log text, looking at its dynamic type.
 */
#include "velarix_agent/net/errors.hpp"

#include <boost/system/system_error.hpp>

namespace velarix::net {

std::string error_text(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

std::string error_text(const std::exception_ptr& e) {
  try {
    // Rethrowing is how the held type is recovered; the pointer must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_text(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace velarix::net
