#pragma once
#include <string>

namespace velarix {
// Activation by code: exchanges the code for a token and writes config.json.
bool activate_with_code(const std::string& code);
}  // namespace velarix
