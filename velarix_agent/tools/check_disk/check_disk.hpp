#pragma once
// check_disk_usage: size, use and free space of every partition, and the largest entries
// directly inside one folder.
#include <cstdint>
#include <optional>
#include <string>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class CheckDiskTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) override;

  // The whole result (blocking; run on a worker thread).
  static json _collect_disk_info(const Host& host, const json& params);
  // The entries directly inside `folder`, largest first, at most `top_n` (all when nullopt);
  // nullopt when the folder cannot be listed.
  static std::optional<json> _largest_items(const std::string& folder,
                                            std::optional<std::int64_t> top_n);
};

extern const ToolDeclaration CHECK_DISK_TOOL;

}  // namespace velarix::tools
