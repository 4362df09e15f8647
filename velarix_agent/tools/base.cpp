#include "velarix_agent/tools/base.hpp"

#include "velarix_agent/platform/host.hpp"

namespace velarix::tools {

unsigned NO_WINDOW() { return host().os_name == "Windows" ? NO_WINDOW_WINDOWS : 0; }

json BaseTool::to_anthropic_tool_def() const {
  json def = json::object();
  def["name"] = tool_name();
  def["description"] = description();
  def["input_schema"] = parameters_schema();
  return def;
}

json unsupported_os_result(const std::string& os_name) {
  return json{{"error", "This tool does not support " + os_name}};
}

bool truthy(const json& v) {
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

}  // namespace velarix::tools
