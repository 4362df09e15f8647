#pragma once
// quarantine_file: moves one suspicious file into the agent's quarantine store under a name
// that cannot be started by accident, with a side file recording where it came from.
#include <string>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class QuarantineFileTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);

  // The store folder for the Host's OS name and account.
  static std::string _store_dir(const Host& host);
  // The whole request against the store folder `store` (blocking; run on a worker thread).
  static json _quarantine(const Host& host, const json& params, const std::string& store);
  // The path as the request gave it, normalised and then expanded for the Host's OS.
  static std::string _expand_path(const Host& host, const std::string& path);
  // The four lines of the side file.
  static std::string _side_file(const Host& host, const std::string& original_path,
                                const std::string& quarantined_at, std::uint64_t size);
};

extern const ToolDeclaration QUARANTINE_FILE_TOOL;

}  // namespace velarix::tools
