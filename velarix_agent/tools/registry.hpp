#pragma once
// The tool registry: names to tool declarations, one instance per name, the failure wrapper.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

// Records a tool under its declared name; a second registration of a name replaces the
// declaration and keeps the first one's place.
void register_tool(const ToolDeclaration& declaration);

// The single instance for `name`, built at its first use; ValueError "Unknown tool: <name>"
// when not registered.
BaseTool& get_tool(const std::string& name);
// The definitions of the registered tools in registration order, from their declarations.
json get_all_tool_definitions();
// The tool handler of the connection manager: never raises for a tool's failure.
boost::asio::awaitable<json> execute_tool(ToolContext ctx, std::string tool_name, json params);
// Registers the catalogue, in its order; once per process.
void load_all_tools();

// Tests only: empty the registry.
void reset_registry_for_tests();

}  // namespace velarix::tools
