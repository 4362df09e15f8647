#pragma once
// clean_temp_files: counts (by default) or deletes the files in the system's and the
// account's temporary and cache folders.
#include <string>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class CleanTempTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);

  // The candidate folders of the Host's OS name, in order (before the existence check).
  static std::vector<std::string> _candidates(const Host& host);
  // The whole request over `candidates` (blocking; run on a worker thread).
  static json _clean_temp(const json& params, const std::vector<std::string>& candidates);
};

extern const ToolDeclaration CLEAN_TEMP_TOOL;

}  // namespace velarix::tools
