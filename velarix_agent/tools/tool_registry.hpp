#pragma once
// The tool registry: names to tool declarations, one instance per name, the dispatcher that
// picks a tool's entry for the Host's system, the failure wrapper.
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
// The one dispatcher: the declaration's entry for the Host's system runs the request on
// `tool`; on a system the tool does not declare, the declaration's unsupported answer,
// before any parameter is read. Both references outlive the awaited run. Failures pass
// through (execute_tool wraps them).
boost::asio::awaitable<json> dispatch_tool(const ToolDeclaration& declaration, BaseTool& tool,
                                           ToolContext ctx, json params);
// The definitions of the registered tools in registration order, from their declarations.
json get_all_tool_definitions();
// The tool handler of the connection manager: never raises for a tool's failure.
boost::asio::awaitable<json> execute_tool(ToolContext ctx, std::string tool_name, json params);
// Registers the catalogue, in its order; once per process.
void load_all_tools();

// Tests only: empty the registry.
void reset_registry_for_tests();

}  // namespace velarix::tools
