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
#include "velarix_agent/platform/os.hpp"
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

// The one instance of a tool that the registry builds at the first request for it.
class BaseTool {
 public:
  virtual ~BaseTool() = default;
};

// {"error": "This tool does not support <OS name>"}
json unsupported_os_result(const std::string& os_name);

// How a tool answers a request on one system: the tool's instance, what it runs with and the
// request's parameters, which the entry reads itself (the system is settled before any is).
using ToolEntry = boost::asio::awaitable<json> (*)(BaseTool& tool, ToolContext ctx, json params);

namespace detail {
template <typename>
struct EntryOwner;
template <typename T>
struct EntryOwner<boost::asio::awaitable<json> (T::*)(ToolContext, json)> {
  using type = T;
};
}  // namespace detail

// The entry point of a member function `awaitable<json> f(ToolContext, json)` of the tool
// class T, whose instance the declaration's factory makes (make_tool<T>).
template <auto Method>
boost::asio::awaitable<json> tool_entry(BaseTool& tool, ToolContext ctx, json params) {
  using Tool = typename detail::EntryOwner<decltype(Method)>::type;
  return (static_cast<Tool&>(tool).*Method)(ctx, std::move(params));
}

// The systems a tool supports, each with its entry point; `other` stands for every system
// without a name of its own (FreeBSD, ...). On a system whose entry is null the registry's
// dispatcher answers `unsupported(os_name)` without reading any parameter.
struct ToolSystems {
  ToolEntry windows = nullptr;
  ToolEntry darwin = nullptr;
  ToolEntry linux = nullptr;
  ToolEntry other = nullptr;
  json (*unsupported)(const std::string& os_name) = unsupported_os_result;

  // The entry point on `os`, null where the tool does not support it.
  constexpr ToolEntry entry(Os os) const {
    switch (os) {
      case Os::windows:
        return windows;
      case Os::darwin:
        return darwin;
      case Os::linux:
        return linux;
      case Os::other:
        return other;
    }
    return nullptr;
  }
};

// A tool with one entry point for every system (it acts through the Host alone, and what
// differs by system is data: folders, a shell, a flag).
template <auto Method>
constexpr ToolSystems every_system() {
  ToolSystems systems;
  systems.windows = systems.darwin = systems.linux = systems.other = tool_entry<Method>;
  return systems;
}

// A tool as the catalogue and the server know it: its name, the description and input
// schema sent to the server, how to build the one instance, and the systems it supports.
// The texts are literals (they outlive the registry). `schema_json` is JSON text whose
// member order is the order sent.
struct ToolDeclaration {
  std::string_view name;
  std::string_view description;
  std::string_view schema_json;
  std::unique_ptr<BaseTool> (*make)();
  ToolSystems systems;
};

// The factory of a declaration for a default-constructible tool class.
template <typename T>
std::unique_ptr<BaseTool> make_tool() {
  return std::make_unique<T>();
}

// The tool's definition as the server's tool list holds it: {"name", "description",
// "input_schema"} in this order.
json tool_definition(const ToolDeclaration& declaration);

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
