#pragma once
// check_disk_usage: size, use and free space of every partition, and the largest entries
// directly inside one folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

// The most large items one result holds, whatever top_n asks: a local user can fill a
// folder with any number of entries, and the server gets the largest of them.
inline constexpr std::size_t LARGEST_ITEMS_CAP = 10000;

class CheckDiskTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);

  // The whole result (blocking; run on a worker thread).
  static json _collect_disk_info(const Host& host, const json& params,
                                 std::size_t cap = LARGEST_ITEMS_CAP);

  struct LargestItems {
    json items = json::array();
    bool truncated = false;  // the cap, not top_n, cut the list
  };
  // The entries directly inside `folder`, largest first (equal sizes in listing order), at
  // most `top_n` (all when nullopt) and never more than `cap`; nullopt when the folder
  // cannot be listed. Only the items kept are held while the folder is read.
  static std::optional<LargestItems> _largest_items(const std::string& folder,
                                                    std::optional<std::int64_t> top_n,
                                                    std::size_t cap = LARGEST_ITEMS_CAP);
};

extern const ToolDeclaration CHECK_DISK_TOOL;

}  // namespace velarix::tools
