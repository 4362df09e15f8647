// The launchd property list of the macOS daemon, as the build generates it: parsed with
// libplist (launchd's own format rules: XML, one dictionary) and its keys checked.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Plist load(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  plist_t root = nullptr;
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
  return Plist(root);
}

std::string string_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string out = s ? s : "";
  free(s);
  return out;
}

int bool_of(plist_t node) {  // -1: not a boolean
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return -1;
  uint8_t b = 0;
  plist_get_bool_val(node, &b);
  return b;
}

int64_t int_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return -1;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return static_cast<int64_t>(v);
}

}  // namespace

TEST(LaunchdPlist, DescribesARootDaemonThatLaunchdRestartsOnlyAfterAFailure) {
  Plist root = load(VX_LAUNCHD_PLIST);
  ASSERT_TRUE(root) << VX_LAUNCHD_PLIST << " is not a property list";
  ASSERT_EQ(plist_get_node_type(root.get()), PLIST_DICT);
  plist_t d = root.get();

  EXPECT_EQ(string_of(plist_dict_get_item(d, "Label")), VX_LAUNCHD_LABEL);
  // The file is named after its label, as launchctl expects in /Library/LaunchDaemons.
  EXPECT_EQ(std::string(VX_LAUNCHD_PLIST).substr(std::string(VX_LAUNCHD_PLIST).rfind('/') + 1),
            std::string(VX_LAUNCHD_LABEL) + ".plist");

  plist_t args = plist_dict_get_item(d, "ProgramArguments");
  ASSERT_TRUE(args && plist_get_node_type(args) == PLIST_ARRAY);
  // No arguments: the agent's own run-mode choice sees launchd as its parent.
  ASSERT_EQ(plist_array_get_size(args), 1u);
  EXPECT_EQ(string_of(plist_array_get_item(args, 0)),
            std::string(VX_MACOS_INSTALL_DIR) + "/velarix-agent");

  EXPECT_EQ(bool_of(plist_dict_get_item(d, "RunAtLoad")), 1);
  plist_t keep_alive = plist_dict_get_item(d, "KeepAlive");
  ASSERT_TRUE(keep_alive && plist_get_node_type(keep_alive) == PLIST_DICT);
  EXPECT_EQ(plist_dict_get_size(keep_alive), 1u);
  EXPECT_EQ(bool_of(plist_dict_get_item(keep_alive, "SuccessfulExit")), 0);
  EXPECT_GT(int_of(plist_dict_get_item(d, "ThrottleInterval")), 0);
  // Longer than the agent's 5-second closing bound, so SIGTERM's shutdown can finish.
  EXPECT_GT(int_of(plist_dict_get_item(d, "ExitTimeOut")), 5);

  // Root: no other account named.
  EXPECT_EQ(plist_dict_get_item(d, "UserName"), nullptr);
  EXPECT_EQ(plist_dict_get_item(d, "GroupName"), nullptr);
  EXPECT_EQ(string_of(plist_dict_get_item(d, "StandardOutPath")), "/dev/null");
  EXPECT_EQ(string_of(plist_dict_get_item(d, "StandardErrorPath")),
            "/Library/Logs/Velarix/agent.stderr.log");
}
