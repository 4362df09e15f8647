/*
 * The function-local static exists before the first module registers, whatever the initialisation
 * order.
 */
#include "devserver/routes.hpp"

namespace velarix::devserver {

std::vector<ModuleInit>& modules() {
  static std::vector<ModuleInit> list;
  return list;
}

}  // namespace velarix::devserver
