// velarix-agent with two extra tools for the integration tests:
//   test_sleep {"seconds": N}  waits N seconds on the loop, then returns {"slept": N}
//   test_echo                  returns {"params": <the params it received>}
// VX_TEST_API_URL / VX_TEST_WS_URL replace the built-in activation server URLs, so the
// activation flows can be pointed at a devserver on an ephemeral port; likewise
// VX_TEST_PUBLIC_IP_URLS (primary and fallback, separated by a space) for the public-address
// echo services. VX_TEST_GIVE_WAY_SECONDS replaces the 60-second poll period of an instance
// that gives way to the running Windows service.
// The macOS daemon host runs here through the Host: VX_TEST_OS_NAME replaces the OS name,
// VX_TEST_PARENT_PID the parent's process ID ("none": it cannot be read), VX_TEST_EUID the
// effective uid the paths are chosen by (so a run as root keeps its files under HOME), and
// VX_TEST_DAEMON_IDLE_SECONDS the idle daemon's 30-second period.
// The Linux tools read the system's files below VX_TEST_FS_ROOT when it is set, and start
// the programs named in VX_TEST_PROGRAMS ("name=path;name=path") from those paths.
// VX_TEST_REQUEST_DEADLINE_SECONDS replaces the deadline of every tool request (300 s, the
// malware scan's 3600 s), so the time-out answer comes within a test's patience.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "velarix_agent/async.hpp"
#include "velarix_agent/inventory/public_ip.hpp"
#include "velarix_agent/enrollment.hpp"
#include "velarix_agent/launcher.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/tools/tool_registry.hpp"

namespace {

using velarix::json;

class TestSleepTool : public velarix::tools::BaseTool {
 public:
  boost::asio::awaitable<json> execute(velarix::tools::ToolContext, json params) {
    double s = params.value("seconds", 1.0);
    co_await velarix::sleep_seconds(s);
    co_return json{{"slept", s}};
  }
};

class TestEchoTool : public velarix::tools::BaseTool {
 public:
  boost::asio::awaitable<json> execute(velarix::tools::ToolContext, json params) {
    co_return json{{"params", params}};
  }
};

const velarix::tools::ToolDeclaration TEST_SLEEP_TOOL{
    "test_sleep", "", "{}", velarix::tools::make_tool<TestSleepTool>,
    velarix::tools::every_system<&TestSleepTool::execute>()};
const velarix::tools::ToolDeclaration TEST_ECHO_TOOL{
    "test_echo", "", "{}", velarix::tools::make_tool<TestEchoTool>,
    velarix::tools::every_system<&TestEchoTool::execute>()};

}  // namespace

int main(int argc, char** argv) {
  if (const char* url = std::getenv("VX_TEST_API_URL")) velarix::enrollment::default_api_url() = url;
  if (const char* url = std::getenv("VX_TEST_WS_URL")) velarix::enrollment::default_ws_url() = url;
  if (const char* urls = std::getenv("VX_TEST_PUBLIC_IP_URLS")) {
    std::vector<std::string> list;
    std::string all = urls;
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t end = all.find(' ', pos);
      if (end == std::string::npos) end = all.size();
      if (end > pos) list.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    velarix::inventory::set_public_ip_urls(std::move(list));
  }
  velarix::Host& host = velarix::host();
  if (const char* os = std::getenv("VX_TEST_OS_NAME")) host.os_name = os;
  if (const char* p = std::getenv("VX_TEST_PARENT_PID")) {
    const std::string text = p;
    const long pid = std::atol(p);
    host.parent_pid_lookup = [text, pid]() -> std::optional<long> {
      if (text == "none") return std::nullopt;
      return pid;
    };
  }
  if (const char* u = std::getenv("VX_TEST_EUID")) {
    const unsigned uid = static_cast<unsigned>(std::strtoul(u, nullptr, 10));
    host.euid_lookup = [uid] { return uid; };
  }
  if (const char* r = std::getenv("VX_TEST_FS_ROOT")) host.fs_root = r;
  if (const char* p = std::getenv("VX_TEST_PROGRAMS")) {
    const std::string all = p;
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t end = all.find(';', pos);
      if (end == std::string::npos) end = all.size();
      const std::string entry = all.substr(pos, end - pos);
      if (const std::size_t eq = entry.find('='); eq != std::string::npos && eq > 0)
        host.programs[entry.substr(0, eq)] = entry.substr(eq + 1);
      pos = end + 1;
    }
  }
  velarix::LauncherHooks hooks;
  auto seconds_env = [](const char* name, std::chrono::seconds& period) {
    if (const char* s = std::getenv(name)) {
      const int seconds = std::atoi(s);
      if (seconds > 0) period = std::chrono::seconds(seconds);
    }
  };
  seconds_env("VX_TEST_GIVE_WAY_SECONDS", hooks.give_way_period);
  seconds_env("VX_TEST_DAEMON_IDLE_SECONDS", hooks.daemon_idle_period);
  std::chrono::seconds deadline{0};
  seconds_env("VX_TEST_REQUEST_DEADLINE_SECONDS", deadline);
  if (deadline.count() > 0)
    hooks.request_deadline = [deadline](const std::string&) -> std::chrono::steady_clock::duration {
      return deadline;
    };
  hooks.after_tools_loaded = [] {
    velarix::tools::register_tool(TEST_SLEEP_TOOL);
    velarix::tools::register_tool(TEST_ECHO_TOOL);
  };
  return velarix::run(argc, argv, hooks);
}
