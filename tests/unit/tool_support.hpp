#pragma once
// Shared helpers of the tool tests: the real machine's host, captured log lines, and
// running a tool (or the registry's wrapper) on a host to completion.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/fakes.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/tools/tool_registry.hpp"

namespace vx_test {

// The machine the tests run on, for tools that act on it for real.
inline const velarix::Host& real_host() {
  static const velarix::Host h = velarix::make_real_host();
  return h;
}

// Collects the agent's log lines (DEBUG and up) in a temporary agent.log for the scope.
class LogCapture {
 public:
  LogCapture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vx-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    velarix::logging::reset_for_tests();
    velarix::logging::Options o;
    o.level = velarix::logging::DEBUG;
    o.console = false;
    o.directory = dir_;
    velarix::logging::setup_logging(o);
  }
  ~LogCapture() {
    velarix::logging::reset_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string text() const {
    std::ifstream f(dir_ / velarix::logging::LOG_FILE_NAME);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

template <typename T>
T run_loop(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return fut.get();
}

// The declared tool on a fresh instance, through the registry's dispatcher (an undeclared
// system gets its answer there), without the failure wrapper: a failure raises.
inline velarix::json run_tool(const velarix::tools::ToolDeclaration& declaration,
                              const velarix::Host& host,
                              velarix::json params = velarix::json::object()) {
  auto tool = declaration.make();
  return run_loop(velarix::tools::dispatch_tool(
      declaration, *tool, velarix::tools::ToolContext{host}, std::move(params)));
}

// Through the registry's failure wrapper, with the catalogue loaded.
inline velarix::json run_wrapped(const velarix::Host& host, const std::string& name,
                                 velarix::json params = velarix::json::object()) {
  velarix::tools::load_all_tools();
  return run_loop(
      velarix::tools::execute_tool(velarix::tools::ToolContext{host}, name, std::move(params)));
}

}  // namespace vx_test
