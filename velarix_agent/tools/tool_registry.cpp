/*
 * Keeps the process-wide table of tools and runs requests against it. load_all_tools fills the
 * declarations, get_tool builds an instance when a name is first asked for, and execute_tool joins
 * the two through dispatch_tool and turns failures into JSON answers. Declarations and instances
 * are stored apart, so that a declaration can be replaced while its instance lives on.
 */
#include "velarix_agent/tools/tool_registry.hpp"

#include <map>
#include <vector>

#include "velarix_agent/logging.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/tools/catalogue.hpp"

namespace velarix::tools {
namespace {

struct Registry {
  std::vector<ToolDeclaration> declarations;  // registration order
  std::map<std::string, std::unique_ptr<BaseTool>, std::less<>> instances;
  bool loaded = false;
};

// The static is built at the first call, so the registry exists whenever a caller first needs it.
Registry& registry() {
  static Registry r;
  return r;
}

// The reference points into the vector and holds only until the next registration, which may move
// the elements.
const ToolDeclaration& declaration_of(const std::string& name) {
  for (const auto& d : registry().declarations)
    if (d.name == name) return d;
  throw ValueError("Unknown tool: " + name);
}

}  // namespace

void register_tool(const ToolDeclaration& declaration) {
  auto& r = registry();
  for (auto& d : r.declarations) {
    if (d.name == declaration.name) {
      // A kept instance stays: a request may be running on it.
      d = declaration;
      return;
    }
  }
  r.declarations.push_back(declaration);
}

BaseTool& get_tool(const std::string& name) {
  auto& r = registry();
  // An existing instance is returned without a look at the declarations, so a replaced
  // declaration's make() has no effect on it.
  if (auto it = r.instances.find(name); it != r.instances.end()) return *it->second;
  const ToolDeclaration& d = declaration_of(name);
  // make() runs before anything is stored; if it throws, no entry is left behind and the next call
  // tries again.
  auto [it, _] = r.instances.emplace(name, d.make());
  return *it->second;
}

boost::asio::awaitable<json> dispatch_tool(const ToolDeclaration& declaration, BaseTool& tool,
                                           ToolContext ctx, json params) {
  const ToolEntry entry = declaration.systems.entry(ctx.host.os());
  if (!entry) co_return declaration.systems.unsupported(ctx.host.os_name);
  co_return co_await entry(tool, ctx, std::move(params));
}

json get_all_tool_definitions() {
  json defs = json::array();
  for (const auto& d : registry().declarations) defs.push_back(tool_definition(d));
  return defs;
}

boost::asio::awaitable<json> execute_tool(ToolContext ctx, std::string tool_name, json params) {
  std::exception_ptr failure;
  bool invalid_value = false;
  try {
    // A copy: a registration while the request runs may move the registry's own.
    const ToolDeclaration declaration = declaration_of(tool_name);
    BaseTool& tool = get_tool(tool_name);
    // The await has to stand inside the try, or a failure raised after the tool suspends would
    // pass the handlers by.
    co_return co_await dispatch_tool(declaration, tool, ctx, std::move(params));
  } catch (const ValueError&) {
    invalid_value = true;
    failure = std::current_exception();
  } catch (const json::parse_error&) {
    invalid_value = true;  // text that is not JSON
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string text = net::error_text(failure);
  // Bad values and bad JSON are answered with their own text and no log entry; other failures are
  // logged and prefixed with "Tool execution failed: ".
  if (invalid_value) co_return json{{"error", text}};
  log::error("Tool {} failed: {}", tool_name, text);
  co_return json{{"error", "Tool execution failed: " + text}};
}

void load_all_tools() {
  auto& r = registry();
  if (r.loaded) return;
  // Set before the catalogue registers, so a call made during that work returns at once.
  r.loaded = true;
  register_catalogue();
}

void reset_registry_for_tests() {
  auto& r = registry();
  r.declarations.clear();
  // This destroys the tools, so references from get_tool must not be used afterwards.
  r.instances.clear();
  r.loaded = false;
}

}  // namespace velarix::tools
