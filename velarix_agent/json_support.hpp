#pragma once
// Small rules over JSON values that several layers share.
#include <cstdint>
#include <string>

#include "velarix_agent/json.hpp"

namespace velarix {

// "Tested for truth": null, false, 0, 0.0, "", [] and {} are false.
inline bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return true;
  }
}

}  // namespace velarix
