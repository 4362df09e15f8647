#pragma once
// kill_process: ends one process by its ID, gracefully first, refusing system processes.
#include <set>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

// Names (lower case) of the system processes that are never ended.
extern const std::set<std::string> PROTECTED_PROCESSES;

class KillProcessTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);

  // Blocking; run on a worker thread.
  static json _kill(const Host& host, const json& params);
};

extern const ToolDeclaration KILL_PROCESS_TOOL;

}  // namespace velarix::tools
