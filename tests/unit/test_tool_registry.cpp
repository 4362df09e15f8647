/*
 * Checks how tools are registered, described, run and answered, with small tools made for the
 * purpose and with the real catalogue. A declaration joins a name, a description, a schema, a
 * factory and one entry per system. execute_tool finds it by name, builds the instance on first
 * use, lets the dispatcher pick the entry for the host's system and turns exceptions into error
 * answers. The registry is shared by the whole process, so the fixture empties it before each of
 * its tests and loads the catalogue again afterwards. The remaining tests cover the helpers that
 * read parameters.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "tool_support.hpp"
#include "velarix_agent/async.hpp"
#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/base.hpp"
#include "velarix_agent/tools/catalogue.hpp"
#include "velarix_agent/tools/tool_registry.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_tool_registry {

using namespace velarix;
using namespace velarix::tools;

namespace {

// Suspends once before throwing, so the error comes out of a resumed coroutine and not out of its
// first step.
class FailingTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext, json) {
    co_await sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("access refused");
  }
};
// every_system enters the one function for all systems, so the host's name has no influence on the
// failure tests.
const ToolDeclaration FAILING_TOOL{"t_fail", "", "{}", make_tool<FailingTool>,
                                 every_system<&FailingTool::execute>()};

// The parse error comes from inside the tool, as it would for a tool that reads malformed output.
class BadJsonTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext, json) {
    co_return json::parse("{not json");
  }
};
const ToolDeclaration BAD_JSON_TOOL{"t_json", "", "{}", make_tool<BadJsonTool>,
                                 every_system<&BadJsonTool::execute>()};

class ValueTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext, json) {
    // The co_return after the throw is never reached, but it makes this function a coroutine.
    // Without it the error would be thrown by the call itself, before there is an awaitable to
    // wait for.
    throw ValueError("invalid literal for int() with base 10: 'x'");
    co_return json();
  }
};
const ToolDeclaration VALUE_TOOL{"t_value", "", "{}", make_tool<ValueTool>,
                                 every_system<&ValueTool::execute>()};

// Addresses of the instances that ran. A set keeps one entry per address, so its size is the
// number of different instances.
std::set<const void*> g_seen;
class SlowTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext, json) {
    g_seen.insert(this);
    // Keeps the first call unfinished while the others start on the same loop, so that the calls
    // overlap.
    co_await sleep_for(std::chrono::milliseconds(20));
    co_return json{{"ok", true}};
  }
};
const ToolDeclaration SLOW_TOOL{"t_slow", "", "{}", make_tool<SlowTool>,
                                 every_system<&SlowTool::execute>()};

// Answers with the OS name of the Host it was given and the parameters it received.
class HostNameTool : public BaseTool {
 public:
  // Echoing both inputs lets a test see that the host and the parameters of this very call
  // arrived, even though the instance is shared between calls.
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) {
    co_return json{{"os", ctx.host.os_name}, {"params", std::move(params)}};
  }
};

// Two systems of its own, each entry reading a parameter (a non-object raises), and the
// answer for the rest of its choosing.
class TwoSystemsTool : public BaseTool {
 public:
  boost::asio::awaitable<json> on_windows(ToolContext, json params) {
    co_return json{{"ran", "windows"}, {"x", param_string(params, "x", "-")}};
  }
  boost::asio::awaitable<json> on_linux(ToolContext, json params) {
    co_return json{{"ran", "linux"}, {"x", param_string(params, "x", "-")}};
  }
};
// Gets the system's name and nothing else, so an answer built here cannot depend on the
// parameters.
json two_systems_elsewhere(const std::string& os_name) { return json{{"elsewhere", os_name}}; }

// Counts the instances made by make_counted for all declarations that use it. The fixture does not
// reset it; the test that reads it sets it to zero first.
int g_built = 0;
std::unique_ptr<BaseTool> make_counted() {
  ++g_built;
  return std::make_unique<HostNameTool>();
}

// Read in binary mode because the content is compared byte for byte. A missing file gives an empty
// string, which then fails in the caller's parse or comparison.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VX_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The catalogue is loaded again after each test so that tests outside this fixture find it
// complete, whatever order they run in.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_registry_for_tests(); }
  void TearDown() override {
    reset_registry_for_tests();
    load_all_tools();
  }
};

}  // namespace

TEST_F(RegistryTest, FailureWrapperTellsInvalidValuesFromOtherErrors) {
  register_tool(FAILING_TOOL);
  register_tool(BAD_JSON_TOOL);
  register_tool(VALUE_TOOL);
  const Host h = fake_host("Linux");
  const ToolContext ctx{h};
  // Capturing starts before the first call, so the check for an empty log below covers the unknown
  // name and both kinds of invalid value.
  vx_test::LogCapture logs;
  // An unknown name is an ordinary answer here, whereas get_tool throws a ValueError for one.
  EXPECT_EQ(json_text(vx_test::run_loop(execute_tool(ctx, "nope", json::object()))),
            R"({"error": "Unknown tool: nope"})");
  // A ValueError is passed on with its own text alone; the "Tool execution failed" prefix is kept
  // for errors that are not about a value.
  EXPECT_EQ(vx_test::run_loop(execute_tool(ctx, "t_value", json::object())),
            json({{"error", "invalid literal for int() with base 10: 'x'"}}));
  json parse = vx_test::run_loop(execute_tool(ctx, "t_json", json::object()));
  ASSERT_TRUE(parse.contains("error"));
  EXPECT_EQ(parse.size(), 1u);
  // rfind with position 0 looks only at the start of the text, so npos means that the prefix is
  // absent. The rest of the message is the JSON library's wording and is not compared. A parse
  // error thus counts as an invalid value.
  EXPECT_EQ(parse["error"].get<std::string>().rfind("Tool execution failed", 0), std::string::npos);
  EXPECT_EQ(logs.text(), "");  // none of these is logged

  // Comes last because it is the one call that logs, and the log had to be empty up to here.
  EXPECT_EQ(vx_test::run_loop(execute_tool(ctx, "t_fail", json::object())),
            json({{"error", "Tool execution failed: access refused"}}));
  EXPECT_NE(logs.text().find("[ERROR] velarix-agent: Tool t_fail failed: access refused"),
            std::string::npos);
}

TEST_F(RegistryTest, OneInstancePerNameAndFreshOnesForDefinitions) {
  register_tool(SLOW_TOOL);
  g_seen.clear();
  const Host h = fake_host("Linux");
  boost::asio::io_context io;
  // co_spawn only queues the calls; nothing runs until io.run(). All three then wait in their
  // sleep together, so an instance per call, or one built twice during an overlap, would leave
  // more than one address.
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(io, execute_tool(ToolContext{h}, "t_slow", json::object()),
                          boost::asio::detached);
  io.run();
  EXPECT_EQ(g_seen.size(), 1u);
  // The instance handed out by name is the one that ran.
  EXPECT_EQ(&get_tool("t_slow"), *g_seen.begin());
  EXPECT_THROW(get_tool("missing"), ValueError);
}

TEST_F(RegistryTest, DeclarationsGiveDefinitionsAndTheToolRunsOnTheHostItIsGiven) {
  g_built = 0;
  // The schema has "b" before "a" on purpose: the definition must keep the order in which the
  // declaration wrote its keys, not sort them.
  const ToolDeclaration first{"t_host", "first", R"({"b": 1, "a": [true, null]})", make_counted,
                               every_system<&HostNameTool::execute>()};
  const ToolDeclaration other{"t_other", "o", "{}", make_counted,
                               every_system<&HostNameTool::execute>()};
  const ToolDeclaration second{"t_host", "second", R"({"type": "object"})", make_counted,
                               every_system<&HostNameTool::execute>()};
  register_tool(first);
  register_tool(other);
  EXPECT_EQ(json_text(get_all_tool_definitions()),
            R"([{"name": "t_host", "description": "first", "input_schema": {"b": 1, "a": [true, null]}}, )"
            R"({"name": "t_other", "description": "o", "input_schema": {}}])");
  EXPECT_EQ(g_built, 0);  // definitions come from the declarations alone
  // A second registration of a name replaces it in the first one's place.
  register_tool(second);
  // The description and the schema are the new ones, yet t_host still stands before t_other.
  // Appending the replacement would have changed the order of the list.
  EXPECT_EQ(json_text(get_all_tool_definitions()),
            R"([{"name": "t_host", "description": "second", "input_schema": {"type": "object"}}, )"
            R"({"name": "t_other", "description": "o", "input_schema": {}}])");
  // Both runs use the same instance, so the system's name has to come from the context of each
  // call and not from anything kept at construction.
  for (const char* os : {"Windows", "Darwin"}) {
    const Host h = fake_host(os);
    EXPECT_EQ(vx_test::run_loop(execute_tool(ToolContext{h}, "t_host", json{{"x", 1}})),
              json({{"os", os}, {"params", {{"x", 1}}}}));
  }
  // t_other shares the counter but is never run, so the single count also shows that registering a
  // tool does not build it.
  EXPECT_EQ(g_built, 1);  // one instance, built at its first use
}

TEST_F(RegistryTest, DispatcherRunsTheDeclaredSystemsEntryAndAnswersTheRestUnread) {
  // Declares neither an entry for other systems nor an answer of its own, so every system except
  // Windows and Linux gets the standard error.
  const ToolDeclaration plain{"t_two",
                              "",
                              "{}",
                              make_tool<TwoSystemsTool>,
                              {.windows = tool_entry<&TwoSystemsTool::on_windows>,
                               .linux = tool_entry<&TwoSystemsTool::on_linux>}};
  // Leaves out Linux and Darwin but has an entry for other systems. That entry does not stand in
  // for the missing two: on Linux and Darwin this tool gives its own unsupported answer, and only
  // a name such as FreeBSD reaches .other.
  const ToolDeclaration own{"t_two_own",
                            "",
                            "{}",
                            make_tool<TwoSystemsTool>,
                            {.windows = tool_entry<&TwoSystemsTool::on_windows>,
                             .other = tool_entry<&TwoSystemsTool::on_linux>,
                             .unsupported = two_systems_elsewhere}};
  register_tool(plain);
  register_tool(own);
  // Parameters that are no object fail every entry that reads them: an undeclared system is
  // answered before that.
  const json bad = json::array();
  struct Case {
    const char* tool;
    const char* os;
    json params;
    std::string answer;
  };
  // The same bad parameters give two outcomes. On Linux, t_two has an entry, which reads "x" from
  // an array and fails; on Darwin it has none, and the array is never looked at. "linux" in lower
  // case matches no declared system.
  const Case cases[] = {
      {"t_two", "Windows", json{{"x", "w"}}, R"({"ran": "windows", "x": "w"})"},
      {"t_two", "Linux", json::object(), R"({"ran": "linux", "x": "-"})"},
      {"t_two", "Darwin", bad, R"({"error": "This tool does not support Darwin"})"},
      {"t_two", "FreeBSD", bad, R"({"error": "This tool does not support FreeBSD"})"},
      {"t_two", "linux", bad, R"({"error": "This tool does not support linux"})"},  // exact names
      {"t_two", "Linux", bad,
       R"({"error": "Tool execution failed: parameters must be an object, not array"})"},
      {"t_two_own", "FreeBSD", json{{"x", "f"}}, R"({"ran": "linux", "x": "f"})"},
      {"t_two_own", "Linux", bad, R"({"elsewhere": "Linux"})"},
      {"t_two_own", "Darwin", bad, R"({"elsewhere": "Darwin"})"},
  };
  vx_test::LogCapture logs;
  for (const auto& c : cases) {
    const Host h = fake_host(c.os);
    EXPECT_EQ(json_text(vx_test::run_loop(execute_tool(ToolContext{h}, c.tool, c.params))),
              c.answer)
        << c.tool << " on " << c.os;
  }
  // Straight through the dispatcher (as the tool tests run), failures are not wrapped.
  TwoSystemsTool tool;
  const Host linux_host = fake_host("Linux");
  // Called directly, the dispatcher lets the ParameterError through. In the table above the same
  // input came back as a "Tool execution failed" answer, so that conversion belongs to
  // execute_tool.
  EXPECT_THROW(vx_test::run_loop(dispatch_tool(plain, tool, ToolContext{linux_host}, bad)),
               ParameterError);
}

// Holds the declared systems of the real catalogue against a table. Adding a tool, or a system to
// a tool, therefore needs a change here too.
TEST(CatalogueSystems, EachToolAnswersOnTheSystemsItDeclares) {
  // W, D, L: Windows, macOS, Linux; O: every other system.
  const std::map<std::string, std::string> systems = {
      {"system_info", "WDLO"},
      {"list_processes", "WDLO"},
      {"scan_malware", "WDL"},
      {"check_autoruns", "WDL"},
      {"check_open_ports", "WDLO"},
      {"check_disk_usage", "WDLO"},
      {"clean_temp_files", "WDLO"},
      {"kill_process", "WDLO"},
      {"quarantine_file", "WDLO"},
      {"check_updates", "WDL"},
      {"run_command", "WDLO"},
      {"check_services", "WDL"},
      {"check_firewall", "WDL"},
      {"check_network", "WDL"},
      {"check_users", "WDL"},
      {"check_installed_software", "WDL"},
      {"check_browser_extensions", "WDL"},
      {"check_certificates", "WDL"},
      {"check_usb_devices", "WDL"},
      {"check_file_integrity", "WDL"},
  };
  // Tools whose answer on an undeclared system differs from the standard text; the others are held
  // to the standard one.
  const std::map<std::string, std::string> elsewhere = {
      {"check_autoruns", R"({"error": "This tool does not support FreeBSD", "autoruns": []})"},
      {"check_file_integrity", R"({"error": "This tool only supports Windows and macOS"})"},
  };
  for (const ToolDeclaration* d : catalogue()) {
    const std::string name(d->name);
    auto it = systems.find(name);
    // A tool missing from the table ends the test, since its iterator could not be read below. The
    // size check after the loop covers the opposite case, a table row without a tool.
    ASSERT_NE(it, systems.end()) << name;
    std::string declared;
    // The letters are added in the order the table uses, W, D, L, O, so a plain string comparison
    // is enough.
    if (d->systems.windows) declared += 'W';
    if (d->systems.darwin) declared += 'D';
    if (d->systems.linux) declared += 'L';
    if (d->systems.other) declared += 'O';
    EXPECT_EQ(declared, it->second) << name;
    // These tools have an entry that would really run on FreeBSD, so there is no unsupported
    // answer to check.
    if (d->systems.other) continue;
    // Elsewhere: the answer without a parameter read, whatever the parameters.
    const auto own = elsewhere.find(name);
    const std::string want =
        own != elsewhere.end() ? own->second : R"({"error": "This tool does not support FreeBSD"})";
    // The array would make any entry that reads a parameter fail with a different error, so the
    // expected text also proves that none was read.
    EXPECT_EQ(json_text(vx_test::run_wrapped(fake_host("FreeBSD"), name, json::array())), want)
        << name;
  }
  EXPECT_EQ(catalogue().size(), systems.size());
}

TEST_F(RegistryTest, CatalogueLoadsOnceInItsOrder) {
  // The fixture has just emptied the registry: the definitions are an empty array then, not null.
  EXPECT_EQ(get_all_tool_definitions(), json::array());
  load_all_tools();
  // The second load must change nothing; duplicates would show in the comparison with the set
  // below.
  load_all_tools();
  std::vector<std::string> names;
  for (const auto& d : get_all_tool_definitions()) names.push_back(d["name"]);
  // The catalogue's order; the tools of later work slot in between.
  const std::vector<std::string> order = {
      "system_info",      "list_processes",   "scan_malware",        "check_autoruns",
      "check_open_ports", "check_disk_usage", "clean_temp_files",    "kill_process",
      "quarantine_file",  "check_updates",    "run_command",         "check_services",
      "check_firewall",   "check_network",    "check_users",         "check_installed_software",
      "check_browser_extensions", "check_certificates", "check_usb_devices",
      "check_file_integrity"};
  // Walks both lists with a position that only moves forward. Names may be missing from the loaded
  // tools, but one that comes too early in the order is never found again, and the position runs
  // to the end. It does not move past a match, so a repeated name would pass here and is caught by
  // the set comparison instead.
  std::size_t at = 0;
  for (const auto& n : names) {
    while (at < order.size() && order[at] != n) ++at;
    EXPECT_LT(at, order.size()) << n << " is out of the catalogue's order";
  }
  EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size());
  EXPECT_EQ(names.front(), "system_info");
}

TEST(ToolDefinitions, TextsAreExactlyTheAgreedOnes) {
  vx_test::run_wrapped(fake_host("Linux"), "nope");  // loads the catalogue
  const std::map<std::string, std::string> expected = {
      {"system_info",
       R"({"name": "system_info", "description": "Get comprehensive system information about this machine (Windows / macOS / Linux): OS version, CPU, RAM, disk usage, network interfaces, and uptime.", "input_schema": {"type": "object", "properties": {}}})"},
      {"list_processes",
       R"({"name": "list_processes", "description": "List running processes on the Windows machine. Shows PID, name, CPU%, memory usage, and status. Can sort by cpu or memory to find resource hogs. Optionally filter by name.", "input_schema": {"type": "object", "properties": {"sort_by": {"type": "string", "enum": ["cpu", "memory", "name"], "default": "memory", "description": "Sort processes by: cpu (CPU usage), memory (RAM usage), or name"}, "limit": {"type": "integer", "default": 30, "description": "Max number of processes to return. Default 30."}, "filter_name": {"type": "string", "description": "Filter processes containing this string in name (case-insensitive)."}}}})"},
      {"kill_process",
       R"({"name": "kill_process", "description": "Terminate a process by its PID. Use with caution \u2014 killing system processes can cause instability. Always confirm with the user before killing a process. The process is terminated gracefully first, then forced if needed.", "input_schema": {"type": "object", "properties": {"pid": {"type": "integer", "description": "Process ID to terminate."}, "force": {"type": "boolean", "default": false, "description": "If true, force kill (SIGKILL). Default false (graceful SIGTERM first)."}}, "required": ["pid"]}})"},
      {"run_command",
       R"({"name": "run_command", "description": "Execute a shell command on the remote machine. On Windows uses PowerShell or CMD; on macOS / Linux uses zsh or bash. Returns stdout, stderr, and exit code.", "input_schema": {"type": "object", "properties": {"command": {"type": "string", "description": "The command to execute"}, "shell": {"type": "string", "enum": ["powershell", "cmd", "bash", "zsh"], "description": "Shell to use. Default: powershell on Windows, zsh on macOS, bash on Linux."}, "timeout": {"type": "integer", "description": "Timeout in seconds. Default: 30, Max: 120"}}, "required": ["command"]}})"},
  };
  // Tools without an expected text are skipped, so the names met are collected. Without the final
  // count, an expected tool that had vanished from the catalogue would go unnoticed.
  std::set<std::string> found;
  for (const auto& d : get_all_tool_definitions()) {
    auto it = expected.find(d["name"]);
    if (it == expected.end()) continue;
    found.insert(it->first);
    EXPECT_EQ(json_text(d), it->second);
  }
  EXPECT_EQ(found.size(), expected.size());
}

TEST(ToolDefinitions, CatalogueMatchesTheRecordedDefinitions) {
  vx_test::run_wrapped(fake_host("Linux"), "nope");  // loads the catalogue
  // The recorded definitions, in catalogue order: each is sent byte for byte as recorded.
  const json recorded = json::parse(fixture("tools/definitions.json"));
  // Equal sizes are required first. Otherwise a definition without a recorded partner would only
  // show up later as a long difference in text.
  ASSERT_EQ(recorded.size(), get_all_tool_definitions().size());
  // The complete catalogue, in the order the server lists it.
  std::vector<std::string> names;
  for (const auto& d : get_all_tool_definitions()) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "system_info", "list_processes", "scan_malware", "check_autoruns",
                       "check_open_ports", "check_disk_usage", "clean_temp_files", "kill_process",
                       "quarantine_file", "check_updates", "run_command", "check_services",
                       "check_firewall", "check_network", "check_users", "check_installed_software",
                       "check_browser_extensions", "check_certificates", "check_usb_devices",
                       "check_file_integrity"}));
  std::vector<std::string> texts;
  // Each registered definition is written out once for the recorded entry of the same name. One
  // without a partner is left out of the joined text, which then differs from the recording.
  for (const auto& d : get_all_tool_definitions()) {
    for (const auto& r : recorded)
      if (r["name"] == d["name"]) texts.push_back(json_text(d));
  }
  std::string joined = "[";
  // The separator goes before every element but the first, with the space after the comma that the
  // recorded array has.
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? ", " : "") + texts[i];
  joined += "]";
  // The recorded text is used as it stands, not parsed and written again, because that could hide
  // differences in spacing, escapes or number format. Only line ends after the closing bracket are
  // dropped.
  std::string want = fixture("tools/definitions.json");
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  EXPECT_EQ(joined, want);
}

TEST(ToolHelpers, ParametersAbsentNullAndWrongType) {
  // One object with a value of each kind. "big" is 2^64 - 1, which fits an unsigned 64-bit integer
  // but not a signed one.
  const json p = json::parse(R"({"s": "x", "n": null, "i": 5, "f": 1.5, "b": true, "big": 18446744073709551615})");
  EXPECT_EQ(param_string(p, "s", "d"), "x");
  EXPECT_EQ(param_string(p, "absent", "d"), "d");
  // A null is not the same as an absent key: the default is for absent keys only, and a null is
  // refused where a string is expected.
  EXPECT_THROW(param_string(p, "n", "d"), ParameterError);
  EXPECT_THROW(param_string(p, "i", "d"), ParameterError);
  EXPECT_EQ(param_int_or_null(p, "absent", 30), 30);
  // Here a null is a valid value of its own and comes back as nullopt, so callers have to tell it
  // from the default, 30.
  EXPECT_EQ(param_int_or_null(p, "n", 30), std::nullopt);
  EXPECT_EQ(param_int_or_null(p, "i", 30), 5);
  // Too large for the result type, so it is clamped to the largest value instead of wrapping round
  // to -1.
  EXPECT_EQ(param_int_or_null(p, "big", 30), INT64_MAX);
  // Nothing is converted: 1.5 is not cut to 1, true is not taken as 1, and a string is refused.
  EXPECT_THROW(param_int_or_null(p, "f", 30), ParameterError);
  EXPECT_THROW(param_int_or_null(p, "b", 30), ParameterError);
  EXPECT_THROW(param_int_or_null(p, "s", 30), ParameterError);
  EXPECT_EQ(param_number(p, "f", 30), json(1.5));
  // The default stays an integer, so it is written as 30 and not 30.0 when it ends up in an
  // answer.
  EXPECT_TRUE(param_number(p, "absent", 30).is_number_integer());
  EXPECT_THROW(param_number(p, "n", 30), ParameterError);
  EXPECT_THROW(param_number(p, "b", 30), ParameterError);
  EXPECT_TRUE(param_truthy(p, "s", false));
  // The key is present, so its null decides and the default, true, is not used.
  EXPECT_FALSE(param_truthy(p, "n", true));
  EXPECT_TRUE(param_truthy(p, "absent", true));
  // The container is checked before the key is looked up: a non-object is refused even though a
  // default was given.
  EXPECT_THROW(param_string(json::array(), "s", ""), ParameterError);
  // Zero in either number form and anything empty counts as false.
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(truthy(json::parse(falsy))) << falsy;
  // Only emptiness counts for strings and containers, not what they hold: "0" has one character,
  // [0] one element and {"a": null} one member.
  for (const char* t : {"true", "1", "-0.5", "\"0\"", "[0]", "{\"a\": null}"})
    EXPECT_TRUE(truthy(json::parse(t))) << t;
  EXPECT_EQ(unsupported_os_result("Darwin"), json({{"error", "This tool does not support Darwin"}}));
}

// The values are about 1.2e20 in size, beyond even the unsigned 64-bit range, while a signed
// 64-bit integer ends near 9.2e18. Each must clamp to the end on its own side, so the sign has to
// survive.
TEST(ToolHelpers, IntegersBeyondSixtyFourBitsClampLikeTheLargestOnes) {
  // As the server's messages are read: such integers keep their digits.
  const json p = velarix::parse_json_message(
      R"({"up": 123456789012345678901, "down": -123456789012345678901})");
  EXPECT_EQ(param_int_or_null(p, "up", 30), INT64_MAX);
  EXPECT_EQ(param_int_or_null(p, "down", 30), INT64_MIN);
  // param_number can return fractions, yet it clamps integers like the integer helper does, and
  // the result is still an integer.
  EXPECT_EQ(param_number(p, "up", 30), json(INT64_MAX));
  EXPECT_EQ(param_number(p, "down", 30), json(INT64_MIN));
}

}  // namespace vx_unit_tool_registry
