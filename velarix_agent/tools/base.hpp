#pragma once
// What a tool is, and the helpers every tool shares.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velarix_agent/errors.hpp"
#include "velarix_agent/json.hpp"
#include "velarix_agent/json_support.hpp"
#include "velarix_agent/platform/process.hpp"

namespace velarix {
class Host;
}

namespace velarix::tools {

// On Windows the CREATE_NO_WINDOW process-creation flag; 0 elsewhere.
inline constexpr unsigned NO_WINDOW_WINDOWS = CREATE_NO_WINDOW_FLAG;
unsigned NO_WINDOW(const Host& host);

// What a tool runs with: the machine it acts on. The Host outlives every task of the tool
// (the process-wide one in the agent, a test's own in tests); the context is copied into
// each task.
struct ToolContext {
  const Host& host;
};

class BaseTool {
 public:
  virtual ~BaseTool() = default;
  virtual boost::asio::awaitable<json> execute(ToolContext ctx, json params) = 0;
};

// A tool as the catalogue and the server know it: its name, the description and input
// schema sent to the server, and how to build the one instance. The texts are literals
// (they outlive the registry). `schema_json` is JSON text whose member order is the order
// sent.
struct ToolDeclaration {
  std::string_view name;
  std::string_view description;
  std::string_view schema_json;
  std::unique_ptr<BaseTool> (*make)();
};

// The factory of a declaration for a default-constructible tool class.
template <typename T>
std::unique_ptr<BaseTool> make_tool() {
  return std::make_unique<T>();
}

// {"name", "description", "input_schema"} in this order.
json to_anthropic_tool_def(const ToolDeclaration& declaration);

// {"error": "This tool does not support <OS name>"}
json unsupported_os_result(const std::string& os_name);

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
