#pragma once
// The agent's JSON value type: member order is kept as inserted or parsed.
#include <nlohmann/json.hpp>

namespace velarix {
using json = nlohmann::ordered_json;
}  // namespace velarix
