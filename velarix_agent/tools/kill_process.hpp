#pragma once
// kill_process: ends one process by its ID, gracefully first, refusing system processes.
#include <set>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

// Names (lower case) of the system processes that are never ended.
extern const std::set<std::string> PROTECTED_PROCESSES;

class KillProcessTool : public BaseTool {
 public:
  std::string tool_name() const override { return "kill_process"; }
  std::string description() const override;
  json parameters_schema() const override;
  boost::asio::awaitable<json> execute(json params) override;

  // Blocking; run on a worker thread.
  static json _kill(const json& params);
};

}  // namespace velarix::tools
