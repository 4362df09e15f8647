#pragma once
// system_info: one flat object describing this machine and the account the agent runs as.
#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class SystemInfoTool : public BaseTool {
 public:
  std::string tool_name() const override { return "system_info"; }
  std::string description() const override;
  json parameters_schema() const override;
  boost::asio::awaitable<json> execute(json params) override;

  // Builds the result (blocking; run on a worker thread).
  static json _collect();
  // Login name of the account the agent runs as, or "unknown".
  static std::string _current_user();
  // Whether the agent runs as Windows' LocalSystem account.
  static bool _is_system();
};

}  // namespace velarix::tools
