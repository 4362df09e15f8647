#include "velarix_agent/tools/registry.hpp"

#include <map>
#include <vector>

#include "velarix_agent/logging.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/tools/catalogue.hpp"

namespace velarix::tools {
namespace {

struct Entry {
  std::string name;
  ToolFactory factory;
};

struct Registry {
  std::vector<Entry> classes;  // registration order
  std::map<std::string, std::unique_ptr<BaseTool>> instances;
  bool loaded = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_tool(ToolFactory factory) {
  auto& r = registry();
  const std::string name = factory()->tool_name();
  for (auto& e : r.classes) {
    if (e.name == name) {
      // A kept instance stays: a request may be running on it.
      e.factory = std::move(factory);
      return;
    }
  }
  r.classes.push_back({name, std::move(factory)});
}

BaseTool& get_tool(const std::string& name) {
  auto& r = registry();
  if (auto it = r.instances.find(name); it != r.instances.end()) return *it->second;
  for (auto& e : r.classes) {
    if (e.name == name) {
      auto [it, _] = r.instances.emplace(name, e.factory());
      return *it->second;
    }
  }
  throw ValueError("Unknown tool: " + name);
}

json get_all_tool_definitions() {
  json defs = json::array();
  for (auto& e : registry().classes) defs.push_back(e.factory()->to_anthropic_tool_def());
  return defs;
}

boost::asio::awaitable<json> execute_tool(std::string tool_name, json params) {
  std::exception_ptr failure;
  bool invalid_value = false;
  try {
    BaseTool& tool = get_tool(tool_name);
    co_return co_await tool.execute(std::move(params));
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
  if (invalid_value) co_return json{{"error", text}};
  log::error("Tool {} failed: {}", tool_name, text);
  co_return json{{"error", "Tool execution failed: " + text}};
}

void load_all_tools() {
  auto& r = registry();
  if (r.loaded) return;
  r.loaded = true;
  register_catalogue();
}

void reset_registry_for_tests() {
  auto& r = registry();
  r.classes.clear();
  r.instances.clear();
  r.loaded = false;
}

}  // namespace velarix::tools
