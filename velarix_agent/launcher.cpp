#include "velarix_agent/launcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "velarix_agent/activate_by_code.hpp"
#include "velarix_agent/async.hpp"
#include "velarix_agent/config.hpp"
#include "velarix_agent/connection.hpp"
#include "velarix_agent/daemon_host.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/native.hpp"
#include "velarix_agent/platform/service_host.hpp"
#include "velarix_agent/setup_gui.hpp"
#include "velarix_agent/task_group.hpp"
#include "velarix_agent/tools/tool_registry.hpp"

namespace velarix {

namespace asio = boost::asio;

bool _is_windows_service(const Host& host, const std::vector<std::string>& args) {
  if (host.os() != Os::windows) return false;
  try {
    if (!native::scm_reachable()) return false;
    return !native::has_stdout() && args.size() <= 1;
  } catch (...) {
    return false;
  }
}

bool _running_as_system() {
  try {
    return native::process_user_sid() == native::LOCAL_SYSTEM_SID;
  } catch (...) {
    return false;
  }
}

bool _service_running(const std::string& name) {
  try {
    return native::service_is_running(name);
  } catch (...) {
    return false;
  }
}

bool _host_as_service(const WindowsHosting& hosting) {
  if (!hosting.is_windows_service()) return false;
  try {
    hosting.run_as_service();
    return true;
  } catch (...) {
    return false;  // for example 1063: not started by the Service Control Manager
  }
}

void _give_way_to_service(const std::string& os_name, const WindowsHosting& hosting,
                          std::chrono::seconds period) {
  if (os_of(os_name) != Os::windows || hosting.running_as_system()) return;
  while (hosting.service_running()) hosting.sleep(period);
}

int _run_on_new_loop(const std::function<asio::awaitable<int>(asio::io_context&)>& routine) {
  auto* loop = new asio::io_context;  // never destroyed, on purpose
  int status = 0;
  std::exception_ptr failure;
  asio::co_spawn(*loop, routine(*loop), [&](std::exception_ptr e, int rc) {
    failure = e;
    status = rc;
    loop->stop();  // work abandoned at the stop (a DNS lookup, a worker job) is not waited for
  });
  loop->run();
  if (failure) std::rethrow_exception(failure);
  return status;
}

int _run_main_routine(const Host& host, const LauncherHooks& hooks) {
  return _run_on_new_loop([&](asio::io_context&) { return agent_main(host, hooks); });
}

void setup_logging_from_config() {
  if (logging::is_configured()) return;
  logging::Options o;
  o.level = logging::level_from_name(config().log_level);
  o.console = native::has_stdout();
  try {
    o.directory = config().get_appdata_dir();
  } catch (const std::exception&) {
    o.directory.reset();
  }
  logging::setup_logging(o);
}

void _run_agent(const std::function<int()>& main_routine) {
  try {
    setup_logging_from_config();
    log::info("Agent starting via Windows Service");
    (void)main_routine();  // 1: invalid configuration, already logged; the thread just ends
  } catch (const std::exception& e) {
    log::error("Agent crashed: {}", e.what());
  } catch (...) {
    log::error("Agent crashed: {}", "unknown error");
  }
}

void _load_tools(const LauncherHooks& hooks) {
  tools::load_all_tools();
  if (hooks.after_tools_loaded) hooks.after_tools_loaded();
  log::info("All security tools loaded");
}

void _register_tool_handler(AgentConnection& connection, const Host& host,
                            const LauncherHooks& hooks) {
  connection.register_tool_handler([ctx = tools::ToolContext{host}](std::string name, json params) {
    return tools::execute_tool(ctx, std::move(name), std::move(params));
  });
  if (hooks.request_deadline) connection.request_deadline = hooks.request_deadline;
}

asio::awaitable<int> agent_main(const Host& host, LauncherHooks hooks) {
  setup_logging_from_config();
  AgentConfig& cfg = config();
  if (!cfg.has_token()) {
    log::info("No agent token configured. Starting auto-activation...");
    for (;;) {
      // Blocks the loop thread on purpose: nothing else runs before enrollment.
      if (auto_activate(host)) {
        cfg.reload();
        break;
      }
      log::info("Waiting 30s before retry...");
      co_await sleep_for(std::chrono::seconds(30));
    }
  }
  if (!cfg.validate()) co_return 1;

  _load_tools(hooks);
  AgentConnection connection(cfg, default_inventory_providers(host));
  _register_tool_handler(connection, host, hooks);
  log::info("Velarix Security Agent starting...");
  log::info("Server: {}", cfg.server_url_text());

  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  bool stopping = false;
  TaskGroup stop_task;  // the stop, owned here and waited for before the connection goes
  std::function<void()> arm = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (stopping) std::_Exit(130);  // a second interrupt while stopping: leave at once
      stopping = true;
      arm();
      stop_task.spawn(ex, [](AgentConnection& c) -> asio::awaitable<void> {
        log::info("Agent stopping...");
        co_await c.stop();
      }(connection));
    });
  };
  arm();
  co_await connection.start();
  boost::system::error_code ignored;
  signals.cancel(ignored);
  co_await stop_task.wait(std::chrono::seconds(10));
  co_return 0;
}

int run(int argc, char** argv, const LauncherHooks& hooks) {
  std::vector<std::string> args(argv, argv + argc);
  // The machine this process runs on, for every check below and for the main routine.
  const Host& host = velarix::host();
  const bool activation = args.size() >= 3 && args[1] == "--activate";
  try {
    (void)config();  // the configuration is built at first use, before logging
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "velarix-agent: %s\n", e.what());
    return activation ? 1 : 2;  // the activation mode ends with 0 or 1 only
  }

  // 1. Activation by code.
  if (activation) {
    setup_logging_from_config();
    return activate_with_code(host, args[2]) ? 0 : 1;
  }
  WindowsHosting hosting{
      [&] { return _is_windows_service(host, args); },
      [] { return _running_as_system(); },
      [] { return _service_running(); },
      [&] {
        service::run_as_service([&host, hooks] {
          _run_agent([&host, &hooks] { return _run_main_routine(host, hooks); });
        });
      },
      [](std::chrono::seconds period) { std::this_thread::sleep_for(period); },
  };
  // 2. Windows service (the service host throws on the other systems).
  if (_host_as_service(hosting)) {
    // The service has stopped. The agent's worker thread and the worker pool still run: the
    // process ends here without stopping them (no closing handshake; the server sees the
    // connection drop), and without the static destructors, which would tear down what
    // that thread still uses. _Exit ends every thread at once (ExitProcess on Windows).
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  // 3. macOS daemon. Its failures (an unreadable config.json while idling, a crashed
  // connection loop) are swallowed without a log line: the foreground run follows.
  if (host.os() == Os::darwin) {
    std::optional<int> daemon_status;
    try {
      if (is_launchd_managed(host)) daemon_status = run_as_daemon(host, hooks);
    } catch (...) {
    }
    if (daemon_status) {
      // After a shutdown the loop was stopped under tasks it abandoned: the process ends
      // without unwinding them, as the foreground run does.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(*daemon_status);
    }
  }
  // 4. Give way to the installed service.
  _give_way_to_service(host.os_name, hosting, hooks.give_way_period);
  // 5. Foreground run.
  int status = 0;
  try {
    status = _run_main_routine(host, hooks);
  } catch (const std::exception& e) {
    log::error("Agent failed: {}", e.what());
    std::fprintf(stderr, "velarix-agent: %s\n", e.what());
    status = 1;
  }
  // The process ends here, without unwinding the loop under tasks that were abandoned
  // (their frames may still wait for a worker job or a name look-up).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace velarix
