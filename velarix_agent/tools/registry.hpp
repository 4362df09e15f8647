#pragma once
// The tool registry: names to tool classes, one instance per name, the failure wrapper.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

using ToolFactory = std::function<std::unique_ptr<BaseTool>()>;

// Records a tool class under its tool_name; a second registration of a name replaces the
// class and keeps the first one's place.
void register_tool(ToolFactory factory);
template <typename T>
void register_tool() {
  register_tool([] { return std::unique_ptr<BaseTool>(std::make_unique<T>()); });
}

// The single instance for `name`; ValueError "Unknown tool: <name>" when not registered.
BaseTool& get_tool(const std::string& name);
json get_all_tool_definitions();
// The tool handler of the connection manager: never raises for a tool's failure.
boost::asio::awaitable<json> execute_tool(std::string tool_name, json params);
// Registers the catalogue, in its order; once per process.
void load_all_tools();

// Tests only: empty the registry.
void reset_registry_for_tests();

}  // namespace velarix::tools
