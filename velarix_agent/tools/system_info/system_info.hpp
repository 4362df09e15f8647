#pragma once
// system_info: one flat object describing this machine and the account the agent runs as.
#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class SystemInfoTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);

  // Builds the result (blocking; run on a worker thread).
  static json _collect(const Host& host);
  // Login name of the account the agent runs as, or "unknown".
  static std::string _current_user(const Host& host);
  // Whether the agent runs as Windows' LocalSystem account (system_info/windows.cpp).
  static bool _is_system(const Host& host);
};

extern const ToolDeclaration SYSTEM_INFO_TOOL;

}  // namespace velarix::tools
