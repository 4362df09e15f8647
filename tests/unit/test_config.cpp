/*
 * Checks how agent settings are put together and how config.json is read and written. Most tests
 * make a temporary folder, build a fake host from an OS name, an environment map and a home
 * folder, and construct AgentConfig from that host and an executable directory. Values then come
 * from built-in defaults, the environment and one config.json, and the assertions show which
 * source wins for which field. Other tests call the parsing, reading, writing and URL functions
 * directly. Logging state is process-wide, so the test that reads the log resets it before and
 * after use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velarix_agent/config.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/logging.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vx_unit_config {

namespace fs = std::filesystem;
using velarix::AgentConfig;
using velarix::ConfigError;
using velarix::Host;
using velarix::fake_host;

namespace {

using vx_test::TempDir;

// Replaces any file already there, so a test can rewrite the same config.json step by step. The
// stream is a temporary that closes at the end of its statement, so the text is on disk before the
// next line reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Config, DefaultsAndEnvironment) {
  TempDir t;
  // The test puts no config.json under home or exe, so what follows shows the defaults alone.
  Host h = fake_host("Linux", {}, t.path / "home");
  AgentConfig c(h, t.path / "exe");
  EXPECT_EQ(c.server_url, "ws://127.0.0.1:3610");
  EXPECT_EQ(c.agent_token, "");
  EXPECT_EQ(c.heartbeat_interval, 15.0);
  EXPECT_EQ(c.reconnect_delay, 2);
  EXPECT_EQ(c.max_reconnect_delay, 30);
  EXPECT_EQ(c.log_level, "INFO");

  // Numbers may carry outer blanks and a sign. Negative and zero values pass construction
  // unchanged: " -3 " becomes -3.0 and "0" stays 0, with no clamping to a usable range.
  Host h2 = fake_host("Linux",
                       {{"VX_SERVER_URL", ""}, {"VX_AGENT_TOKEN", "t"}, {"VX_HEARTBEAT_INTERVAL", " -3 "},
                        {"VX_RECONNECT_DELAY", "+7"}, {"VX_MAX_RECONNECT_DELAY", "0"},
                        {"VX_LOG_LEVEL", "debug"}},
                       t.path / "home");
  AgentConfig c2(h2, t.path / "exe");
  EXPECT_EQ(c2.server_url, "");  // set to the empty string still replaces the default
  EXPECT_EQ(c2.heartbeat_interval, -3.0);
  EXPECT_EQ(c2.reconnect_delay, 7);
  EXPECT_EQ(c2.max_reconnect_delay, 0);
  EXPECT_EQ(c2.log_level, "debug");
}

TEST(Config, IntegerRule) {
  // Blanks around the number are dropped, but one sign at most may stand directly before decimal
  // digits, so "- 3" and "+-3" fail while "007" is 7. The twenty nines exceed the 64-bit maximum
  // of about 9.2e18 and give no value instead of a wrapped one.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"5", 5},        {" -3 ", -3},      {"+4", 4},         {"\t12\n", 12},
      {"007", 7},      {"7.5", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
      {"1e3", std::nullopt}, {"+-3", std::nullopt}, {"- 3", std::nullopt}, {"3 4", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"0x10", std::nullopt}};
  for (auto [text, want] : cases) EXPECT_EQ(velarix::parse_int_text(text), want) << text;
  TempDir t;
  // An empty interval is an error, unlike an empty VX_SERVER_URL, which is taken as it is. "7.5"
  // is refused here too, although the same number is accepted from config.json.
  for (const char* bad : {"7.5", "", "abc"}) {
    Host h = fake_host("Linux", {{"VX_HEARTBEAT_INTERVAL", bad}}, t.path);
    EXPECT_THROW(AgentConfig(h, t.path), ConfigError) << bad;
  }
}

TEST(Config, DirectoriesPerOs) {
  struct Case {
    const char* os;
    std::map<std::string, std::string> env;
    unsigned uid;
    const char* data;
    const char* log;
  };
  // The uid matters on Darwin, where 0 selects the system-wide Library and 501 the one under home.
  // Windows without APPDATA falls back to the home folder, and an OS with no rule of its own gets
  // the Linux layout.
  const Case cases[] = {
      {"Linux", {}, 1000, "/h/.local/share/Velarix", "/h/.local/share/Velarix"},
      {"Darwin", {}, 0, "/Library/Application Support/Velarix", "/Library/Logs/Velarix"},
      {"Darwin", {}, 501, "/h/Library/Application Support/Velarix", "/h/Library/Logs/Velarix"},
      {"Windows", {{"APPDATA", "/appdata"}}, 0, "/appdata/Velarix", "/appdata/Velarix"},
      {"Windows", {}, 0, "/h/Velarix", "/h/Velarix"},
      {"FreeBSD", {}, 0, "/h/.local/share/Velarix", "/h/.local/share/Velarix"},
  };
  for (const auto& c : cases) {
    Host h = fake_host(c.os, c.env, "/h", c.uid);
    AgentConfig cfg(h, "/nonexistent-exe-dir");
    EXPECT_EQ(cfg._get_data_dir(), c.data) << c.os << c.uid;
    EXPECT_EQ(cfg._get_log_dir(), c.log) << c.os << c.uid;
  }
}

TEST(Config, ResolutionAndMemberCopying) {
  TempDir t;
  const fs::path home = t.path / "home", exe = t.path / "exe";
  const fs::path data_cfg = home / ".local/share/Velarix/config.json";
  Host h = fake_host("Linux", {{"VX_SERVER_URL", "ws://env"}, {"VX_AGENT_TOKEN", "env-token"}}, home);

  // only the data directory has a file: it is used
  write(data_cfg, R"({"agent_token": "data-token", "heartbeat_interval": 7.5})");
  {
    AgentConfig c(h, exe);
    EXPECT_EQ(c._get_config_path(), data_cfg);
    EXPECT_EQ(c.agent_token, "data-token");
    EXPECT_EQ(c.server_url, "ws://env");
    EXPECT_EQ(c.heartbeat_interval, 7.5);
  }
  // the executable directory's file wins, and the other one is not consulted for members
  write(exe / "config.json",
        R"({"server_url": "wss://file", "log_level": "DEBUG", "reconnect_delay": 99,
            "max_reconnect_delay": 1, "other": 1})");
  // The chosen file lacks a token and an interval, so these come from the environment and the
  // default, not from the data directory's "data-token" and 7.5. The log level and both delays
  // keep their defaults although the file names them: these members are not copied from a file.
  AgentConfig c(h, exe);
  EXPECT_TRUE(c.config_file_exists());
  EXPECT_EQ(c._get_config_path(), exe / "config.json");
  EXPECT_EQ(c.server_url, "wss://file");
  EXPECT_EQ(c.agent_token, "env-token");
  EXPECT_EQ(c.heartbeat_interval, 15.0);
  EXPECT_EQ(c.log_level, "INFO");
  EXPECT_EQ(c.reconnect_delay, 2);
  EXPECT_EQ(c.max_reconnect_delay, 30);

  // null replaces; a reload keeps fields whose members are gone
  write(exe / "config.json", R"({"agent_token": null, "heartbeat_interval": 2})");
  c.reload();
  EXPECT_EQ(c.agent_token, std::nullopt);
  EXPECT_EQ(c.server_url, "wss://file");
  EXPECT_EQ(c.heartbeat_interval, 2.0);
  EXPECT_FALSE(c.validate());
  write(exe / "config.json", R"({"agent_token": "", "server_url": null})");
  c.reload();
  EXPECT_FALSE(c.validate());
  write(exe / "config.json", R"({"agent_token": "x", "server_url": null})");
  c.reload();
  EXPECT_FALSE(c.validate());
  write(exe / "config.json", R"({"server_url": "ws://s"})");
  c.reload();
  // This passes because the token "x" survives from the previous reload, so the order of these
  // steps matters.
  EXPECT_TRUE(c.validate());

  // broken files stop the start-up, and raise from a reload
  for (const char* bad : {"{oops", "[1]", "\"text\"", "", R"({"server_url": 5})",
                          R"({"heartbeat_interval": "10"})"}) {
    // The texts cover broken syntax, valid JSON that is not an object, an empty file, which does
    // not count as a missing one, and members of the wrong type.
    write(exe / "config.json", bad);
    EXPECT_THROW(AgentConfig(h, exe), ConfigError) << bad;
    EXPECT_THROW(c.reload(), ConfigError) << bad;
  }
}

TEST(Config, AppdataDirFallsBackOnPermission) {
  TempDir t;
  Host h = fake_host("Linux", {}, t.path / "home");
  AgentConfig c(h, t.path / "exe");
  EXPECT_EQ(c.get_appdata_dir(), t.path / "home/.local/share/Velarix");
  EXPECT_TRUE(fs::is_directory(t.path / "home/.local/share/Velarix"));
}

TEST(Config, WrittenFormIsFourAsciiLinesWithOwnerOnlyMode) {
  TempDir t;
  EXPECT_EQ(velarix::format_config_json("wss://s", "t\xc3\xa9\xf0\x9f\x98\x80"),
            "{\n  \"server_url\": \"wss://s\",\n  \"agent_token\": \"t\\u00e9\\ud83d\\ude00\"\n}");
  const fs::path dir = t.path / "a" / "b";
  // The old text is longer than the new one, so a write that left its tail in place would fail the
  // comparison below.
  write(dir / "config.json", "old content that is longer than the new one........................");
  auto path = velarix::write_config_file(dir, "wss://s", "tok");
  EXPECT_EQ(read(path), "{\n  \"server_url\": \"wss://s\",\n  \"agent_token\": \"tok\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  // The product with 0 makes each entry count as 1, whatever its type.
  for (auto& e : fs::directory_iterator(dir)) entries += 1 + 0 * e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  velarix::write_config_file(t.path / "fresh", "ws://x", "y");
  EXPECT_TRUE(fs::exists(t.path / "fresh/config.json"));
}

TEST(Config, ReadingStepOverText) {
  using velarix::parse_config_json;
  auto m = parse_config_json(R"({"agent_token": "t", "server_url": null, "heartbeat_interval": 7.5,
                                 "log_level": "DEBUG"})");
  EXPECT_EQ(m.agent_token, std::optional<std::string>("t"));
  ASSERT_TRUE(m.server_url.has_value());
  // Two optionals are nested: an empty outer one means the member is absent, a set outer one with
  // an empty inner one means null. Reload depends on this difference to keep a field or clear it.
  EXPECT_FALSE(m.server_url->has_value());
  EXPECT_EQ(m.heartbeat_interval, std::optional<double>(7.5));
  auto none = parse_config_json("{}");
  EXPECT_FALSE(none.agent_token || none.server_url || none.heartbeat_interval);
  // duplicate keys: the last value counts
  EXPECT_EQ(parse_config_json(R"({"agent_token": "a", "agent_token": "b"})").agent_token,
            std::optional<std::string>("b"));

  // A broken file never has its text quoted back: the token it may hold stays out of the error.
  const std::string secret = "s3cr3t-T0KEN-value";
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions count from 1. In the first case 41 bytes precede the 18-byte token, so the text ends
  // at 59 and the error is at 60. In the second the token's closing quote is byte 36, and the
  // unexpected string after the blank ends at 49. In the third the bad byte follows 17 + 18 bytes,
  // at 36.
  const Case cases[] = {
      // the position is where the parser stopped: past the end, after the string it read
      {R"({"server_url": "ws://x", "agent_token": ")" + secret, "not valid JSON (at byte 60)"},
      {R"({"agent_token": ")" + secret + R"(" "server_url": 1})", "not valid JSON (at byte 49)"},
      {R"({"agent_token": ")" + secret + "\xff\"}", "not valid JSON (at byte 36)"},
      {"[\"" + secret + "\"]", "the top level is not a JSON object"},
      {"", "not valid JSON (at byte 1)"},
      {R"({"agent_token": 5})", "\"agent_token\" must be a string"},
      {R"({"heartbeat_interval": "10"})", "\"heartbeat_interval\" must be a number"},
  };
  for (const auto& c : cases) {
    try {
      parse_config_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
      // Searching for the first six characters also catches a shortened quote of the token.
      EXPECT_EQ(std::string(e.what()).find(secret.substr(0, 6)), std::string::npos);
    }
  }
  // Deep nesting is parsed and released without recursion.
  const std::string deep = "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_NO_THROW(parse_config_json(deep));
}

TEST(Config, OnlyABoundedRegularFileIsRead) {
  TempDir t;
  const fs::path exe = t.path / "exe";
  fs::create_directories(exe);
  Host h = fake_host("Linux", {}, t.path / "home");
  const fs::path cfg = exe / "config.json";
  // Returns the constructor's error text, or an empty string when the configuration was accepted.
  auto error_of = [&]() -> std::string {
    try {
      AgentConfig c(h, exe);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return "";
  };

  // a FIFO with no writer: refused at once instead of waiting for one
  ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0);
  EXPECT_EQ(error_of(), "Cannot read " + cfg.string() + ": not a regular file");
  fs::remove(cfg);
  // a link to an endless device
  fs::create_symlink("/dev/zero", cfg);
  EXPECT_EQ(error_of(), "Cannot read " + cfg.string() + ": not a regular file");
  // Removes the link and not the device it points to. The path must be free before each new kind
  // of entry is made there.
  fs::remove(cfg);
  fs::create_directory(cfg);
  EXPECT_EQ(error_of(), "Cannot read " + cfg.string() + ": not a regular file");
  fs::remove(cfg);
  // larger than the cap (here padded with white space, so it would parse)
  write(cfg, "{\"agent_token\": \"t\"}" + std::string(velarix::CONFIG_FILE_MAX_BYTES, ' '));
  EXPECT_EQ(error_of(), "Cannot read " + cfg.string() + ": larger than 1 MiB");
  // The JSON text is 20 bytes, so 20 + (cap - 20) is the cap itself, which is still accepted. The
  // case above is 20 bytes over it.
  write(cfg, "{\"agent_token\": \"t\"}" +
                 std::string(velarix::CONFIG_FILE_MAX_BYTES - 20, ' '));  // exactly the cap
  EXPECT_EQ(error_of(), "");
  // a link to a regular file is read as that file
  write(t.path / "real.json", R"({"agent_token": "linked"})");
  fs::remove(cfg);
  fs::create_symlink(t.path / "real.json", cfg);
  EXPECT_EQ(AgentConfig(h, exe).agent_token, "linked");
  // the path in the message is escaped like any outside text
  EXPECT_EQ(velarix::read_config_file(t.path / "real.json"), R"({"agent_token": "linked"})");
  try {
    velarix::read_config_file(t.path / "no\nsuch");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read " + t.path.string() + "/no\\nsuch: No such file or directory");
  }
}

TEST(Config, ServerUrlSchemeIsWsOrWssInAnyCase) {
  // The scheme with both slashes must stand at the very start: a leading blank is not trimmed, and
  // one slash or a longer scheme such as "wsx" fails.
  const std::pair<const char*, bool> cases[] = {
      {"ws://127.0.0.1:3610", true}, {"wss://manage.example.com", true},
      {"WSS://manage.example.com", true}, {"Ws://h:1", true},
      {"https://manage.example.com", false}, {"http://h", false}, {"manage.example.com", false},
      {"ws:/h", false}, {"wss:", false}, {" ws://h", false}, {"wsx://h", false},
      {"ftp://h", false}};
  for (auto [url, ok] : cases) EXPECT_EQ(velarix::is_websocket_url(url), ok) << url;

  TempDir t;
  velarix::logging::reset_for_tests();
  velarix::logging::setup_logging(velarix::logging::Options{velarix::logging::INFO, false, t.path,
                                                            velarix::logging::LOG_MAX_BYTES});
  Host h = fake_host("Linux", {{"VX_AGENT_TOKEN", "t"}, {"VX_SERVER_URL", "https://m.example\n"}},
                      t.path / "home");
  AgentConfig c(h, t.path / "exe");
  // The token is set, so the URL alone makes this fail. validate reads the current field, which is
  // why assigning a new URL below is enough to pass.
  EXPECT_FALSE(c.validate());
  c.server_url = "WSS://m.example";
  EXPECT_TRUE(c.validate());
  velarix::logging::reset_for_tests();
  // The URL's real line break appears in the log as a backslash and an n, so the value cannot
  // split the entry into two lines.
  EXPECT_NE(read(t.path / "agent.log")
                .find("[ERROR] velarix-agent: Invalid server URL 'https://m.example\\n': it must "
                      "start with ws:// or wss://\n"),
            std::string::npos);
}

}  // namespace vx_unit_config
