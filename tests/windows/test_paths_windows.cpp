// An account whose name is not ASCII ("Юзер-é", a profile folder C:\users\Юзер-é): its
// APPDATA and LOCALAPPDATA reach the agent as UTF-8 text, and everything the agent keeps or
// reads below them must be found under that name, never under the name the same bytes spell
// in another code page ("Ð®Ð·ÐµÑ€-Ã©"). The test arranges its files with wide calls of its own.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "tests/support/fakes.hpp"
#include "tests/unit/tool_support.hpp"
#include "tests/windows/wide_files.hpp"
#include "velarix_agent/config.hpp"
#include "velarix_agent/inventory/kelvo_id.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/platform/windows/wide.hpp"
#include "velarix_agent/setup_gui.hpp"
#include "velarix_agent/tools/check_autoruns/check_autoruns.hpp"
#include "velarix_agent/tools/check_browser_extensions/check_browser_extensions.hpp"
#include "velarix_agent/tools/scan_malware/scan_malware.hpp"

namespace velarix {
namespace {

namespace fs = std::filesystem;

using vx_test::names_in_utf8;
using vx_test::plant;
using vx_test::run_loop;
using vx_test::ScopedEnv;
using vx_test::utf8;

bool is_folder(const fs::path& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

class NonAsciiProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(root_, ec);  // left by a run that stopped early
    users_before_ = names_in_utf8(USERS);
    fs::create_directories(roaming_);
    fs::create_directories(local_);
    appdata_.emplace(L"APPDATA", roaming_.native());
    localappdata_.emplace(L"LOCALAPPDATA", local_.native());
  }
  void TearDown() override {
    appdata_.reset();
    localappdata_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Nothing was created in C:\users but the account's own folder: no folder under a
  // misread name.
  void expect_only_the_account_folder_added() {
    std::set<std::string> expected = users_before_;
    expected.insert(utf8(fs::path(USER)));
    EXPECT_EQ(names_in_utf8(USERS), expected);
  }

  static inline const fs::path USERS = L"C:\\users";
  static inline const wchar_t* const USER = L"\u042e\u0437\u0435\u0440-\u00e9";
  const fs::path root_ = USERS / USER;
  const fs::path roaming_ = root_ / L"AppData" / L"Roaming";
  const fs::path local_ = root_ / L"AppData" / L"Local";
  std::set<std::string> users_before_;
  std::optional<ScopedEnv> appdata_, localappdata_;
};

TEST_F(NonAsciiProfile, ConfigLogsAndKelvoIdLiveBelowTheRoamingFolder) {
  const Host h = make_real_host();
  ASSERT_EQ(h.env("APPDATA"), utf8(roaming_));
  const fs::path exe_dir = root_ / L"Program";  // no config.json beside the program
  fs::create_directories(exe_dir);
  const fs::path data_dir = roaming_ / L"Velarix";

  // The first start: no token anywhere; the folder for the log is made under the real name.
  AgentConfig first(h, exe_dir);
  EXPECT_FALSE(first.has_token());
  EXPECT_FALSE(first.config_file_exists());
  const fs::path log_dir = first.get_appdata_dir();
  EXPECT_EQ(walk::path_text(log_dir), utf8(data_dir));
  EXPECT_TRUE(is_folder(data_dir));

  // config.json placed there (by an activation, or by hand) is what the next start reads.
  plant(data_dir / L"config.json",
        R"({"server_url": "wss://127.0.0.1:9", "agent_token": "planted-token"})");
  AgentConfig second(h, exe_dir);
  EXPECT_TRUE(second.config_file_exists());
  EXPECT_EQ(walk::path_text(second._get_config_path()), utf8(data_dir / L"config.json"));
  EXPECT_EQ(second.token_text(), "planted-token");
  EXPECT_EQ(second.server_url_text(), "wss://127.0.0.1:9");

  // An activation writes it there too, replacing the old one.
  const fs::path written =
      write_config_file(second._get_data_dir(), "wss://127.0.0.1:9", "new-token");
  EXPECT_EQ(walk::path_text(written), utf8(data_dir / L"config.json"));
  second.reload();
  EXPECT_EQ(second.token_text(), "new-token");

  // The log rotates under the same name: the backups appear beside agent.log.
  {
    logging::RotatingFile log(log_dir / logging::LOG_FILE_NAME, 100, 2);
    for (int i = 0; i < 12; ++i) log.write_line("line " + std::to_string(i) + " of the log file");
  }
  EXPECT_EQ(names_in_utf8(data_dir),
            (std::set<std::string>{"agent.log", "agent.log.1", "agent.log.2", "config.json"}));

  // The Desktop application's ID in its TOML file below APPDATA, found by both lookups.
  plant(data_dir / L"config" / L"Velarix.toml", "id = \"123456789\"\n");
  EXPECT_EQ(inventory::_get_kelvo_id(h), "123456789");
  EXPECT_EQ(get_kelvo_id(h, exe_dir), "123456789");

  expect_only_the_account_folder_added();
}

TEST_F(NonAsciiProfile, ToolsListWhatIsPlantedBelowTheProfileFolders) {
  const Host h = make_real_host();
  const fs::path chrome = local_ / L"Google" / L"Chrome" / L"User Data";
  plant(chrome / L"Default" / L"Extensions" / L"abcdefgh" / L"1.0_0" / L"manifest.json",
        R"({"name": "Notes", "version": "1.0"})");
  plant(chrome / L"Profile 2" / L"Extensions" / L"ijklmnop" / L"2.0_0" / L"manifest.json",
        R"({"name": "Coupon Finder", "version": "2.0"})");
  // A Firefox profile folder whose own name is not ASCII either.
  plant(roaming_ / L"Mozilla" / L"Firefox" / L"Profiles" /
            L"x.\u043f\u0440\u043e\u0444\u0438\u043b\u044c" / L"extensions.json",
        R"({"addons": [{"id": "ff@x", "type": "extension", "version": "3",
                        "defaultLocale": {"name": "Reader"}}]})");

  tools::CheckBrowserExtensionsTool browser_tool;
  const json r = run_loop(browser_tool.execute(tools::ToolContext{h}, json::object()));
  EXPECT_EQ(r["errors"], nullptr) << r.dump();
  ASSERT_EQ(r["total_extensions"], 3) << r.dump();
  std::set<std::string> found;
  for (const json& e : r["extensions"])
    found.insert(e["browser"].get<std::string>() + " " + e["id"].get<std::string>() + " " +
                 e["name"].get<std::string>());
  EXPECT_EQ(found, (std::set<std::string>{"Chrome abcdefgh Notes", "Chrome ijklmnop Coupon Finder",
                                          "Firefox ff@x Reader"}));
  EXPECT_EQ(r["suspicious_count"], 1);

  // A shortcut in the account's Startup folder, by its own name and full path.
  const fs::path startup =
      roaming_ / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup";
  const std::wstring shortcut = L"\u0417\u0430\u043f\u0443\u0441\u043a.lnk";
  plant(startup / shortcut, "");
  const json autoruns = tools::CheckAutorunsTool::_collect_windows(h);
  std::optional<json> entry;
  for (const json& e : autoruns["autoruns"])
    if (e.value("type", "") == "startup_folder" && e.value("location", "") == utf8(startup))
      entry = e;
  ASSERT_TRUE(entry) << autoruns.dump();
  EXPECT_EQ((*entry)["name"], utf8(fs::path(shortcut)));
  EXPECT_EQ((*entry)["command"], utf8(startup / shortcut));

  expect_only_the_account_folder_added();
}

TEST_F(NonAsciiProfile, MalwareScanFindsTheScannerAndTheTargetByTheirNames) {
  // The scanner and the target as UTF-8 text; the scanner is started by that text.
  const std::string scanner = utf8(root_ / L"Defender" / L"MpCmdRun.exe");
  const std::string target =
      utf8(root_ / L"\u0414\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b");
  plant(root_ / L"Defender" / L"MpCmdRun.exe", "");
  fs::create_directories(root_ / L"\u0414\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b");
  Host h = fake_host("Windows");
  RunResult clean;
  clean.stdout_bytes = "Scanning finished.";
  fakes_of(h).runner.on({scanner, "-Scan", "-ScanType", "3", "-File", target}, clean);

  const json params = {{"scan_type", "path"}, {"target_path", target}};
  const json r = run_loop(tools::ScanMalwareTool::_execute_windows(h, params, scanner));
  EXPECT_EQ(r.value("error", ""), "") << r.dump();
  EXPECT_EQ(r["return_code"], 0) << r.dump();
  EXPECT_EQ(r["target_path"], target);
  ASSERT_EQ(fakes_of(h).runner.calls().size(), 1u);

  const json missing = {{"scan_type", "path"}, {"target_path", target + "-absent"}};
  EXPECT_EQ(run_loop(tools::ScanMalwareTool::_execute_windows(h, missing, scanner))["error"],
            "Path does not exist: " + target + "-absent");
}

}  // namespace
}  // namespace velarix
