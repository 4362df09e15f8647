#pragma once
// The launcher `run` (chooses the run mode) and the main routine `main`.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

namespace velarix {

class Host;

struct LauncherHooks {
  // Called after load_all_tools; test programs register extra tools here.
  std::function<void()> after_tools_loaded;
};

// Returns the process's exit status for the early modes (a configuration error,
// activation by code); the foreground run ends the process itself with its status, so
// that work abandoned at a stop is never waited for.
int run(int argc, char** argv, const LauncherHooks& hooks = {});

// The main routine on `host` (the process-wide one, which outlives it); completes with the
// exit status (1: invalid configuration).
boost::asio::awaitable<int> agent_main(const Host& host, LauncherHooks hooks);

bool _is_windows_service(const Host& host, const std::vector<std::string>& args);
bool _running_as_system();
bool _service_running(const std::string& name = "VelarixAgent");

}  // namespace velarix
