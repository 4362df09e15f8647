#pragma once
// What a tool is, and the helpers every tool shares.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velarix_agent/errors.hpp"
#include "velarix_agent/json.hpp"
#include "velarix_agent/platform/process.hpp"

namespace velarix::tools {

// On Windows the CREATE_NO_WINDOW process-creation flag; 0 elsewhere.
inline constexpr unsigned NO_WINDOW_WINDOWS = CREATE_NO_WINDOW_FLAG;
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

// A parameter of the wrong JSON type, or a required one that is missing. Not an
// invalid-value error: the failure wrapper reports it as a failed tool.
class ParameterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reading request parameters. "Absent" and "null" differ: a default replaces only an
// absent member; a null member is a value of its own (and of the wrong type for most).
// Parameters that are not an object raise ParameterError.
const json* find_param(const json& params, const std::string& key);
// Absent: nullopt; null: a json null.
std::optional<json> param(const json& params, const std::string& key);
// A string; absent gives `fallback`, anything else raises ParameterError.
std::string param_string(const json& params, const std::string& key, const std::string& fallback);
// Absent gives `fallback`; otherwise the value tested for truth.
bool param_truthy(const json& params, const std::string& key, bool fallback);
// A whole number (JSON integer); null gives nullopt; absent gives `fallback`; anything
// else (floats, booleans, texts) raises ParameterError. Integers beyond 64 bits clamp.
std::optional<std::int64_t> param_int_or_null(const json& params, const std::string& key,
                                              std::optional<std::int64_t> fallback);
// Any JSON number; absent gives `fallback`; anything else (null, booleans, texts) raises
// ParameterError. Integers keep their type in the returned value.
json param_number(const json& params, const std::string& key, json fallback);
// A NUL character cannot reach the system intact (a command, path or target would be cut
// short at it), so a value holding one is refused: `nul_refused(what)` is the answer,
// {"error": what + " contains a NUL character"}, for example "Command", "Path".
bool contains_nul(std::string_view value);
json nul_refused(const std::string& what);
// The JSON type name used in parameter errors ("string", "null", ...).
std::string json_type_name(const json& v);

}  // namespace velarix::tools
