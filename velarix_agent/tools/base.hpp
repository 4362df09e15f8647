#pragma once
// What a tool is, and the helpers every tool shares.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "velarix_agent/errors.hpp"
#include "velarix_agent/json.hpp"

namespace velarix::tools {

// On Windows the CREATE_NO_WINDOW process-creation flag; 0 elsewhere.
inline constexpr unsigned NO_WINDOW_WINDOWS = 0x08000000;
unsigned NO_WINDOW();

class BaseTool {
 public:
  virtual ~BaseTool() = default;
  virtual std::string tool_name() const { return ""; }
  virtual std::string description() const { return ""; }
  virtual json parameters_schema() const { return json::object(); }
  virtual boost::asio::awaitable<json> execute(json params) = 0;
  // {"name", "description", "input_schema"} in this order.
  json to_anthropic_tool_def() const;
};

// {"error": "This tool does not support <OS name>"}
json unsupported_os_result(const std::string& os_name);

// "Tested for truth": null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const json& v);

}  // namespace velarix::tools
