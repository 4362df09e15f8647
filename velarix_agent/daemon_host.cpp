#include "velarix_agent/daemon_host.hpp"

#include <atomic>
#include <csignal>

#include "velarix_agent/async.hpp"
#include "velarix_agent/config.hpp"
#include "velarix_agent/connection.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/platform/host.hpp"

namespace velarix {

namespace asio = boost::asio;

namespace {

// The one signal a process handler has seen and the loop has not taken yet. A lock-free
// atomic is what a signal handler may touch.
std::atomic<int> pending_process_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_process_signal(int signal_number) {
  pending_process_signal.store(signal_number);
}

// How often the loop looks for a signal the process handler recorded.
constexpr auto FALLBACK_POLL = std::chrono::milliseconds(200);

}  // namespace

const char* daemon_signal_name(int signal_number) {
  return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}

bool is_launchd_managed(const Host& host) {
  if (host.os() != Os::darwin) return false;
  try {
    auto parent = host.parent_pid();
    return parent && *parent == LAUNCHD_PID;
  } catch (...) {
    return false;
  }
}

DaemonSignals::DaemonSignals(asio::io_context& loop, AgentConnection& connection)
    : loop_(loop),
      connection_(connection),
      loop_signals_(loop),
      poll_timer_(loop),
      self_(std::make_shared<DaemonSignals*>(this)) {}

DaemonSignals::~DaemonSignals() {
  *self_ = nullptr;
  boost::system::error_code ignored;
  loop_signals_.cancel(ignored);
  loop_signals_.clear(ignored);
  poll_timer_.cancel();
  for (int s : fallback_) std::signal(s, SIG_DFL);
}

void DaemonSignals::_install_signal_handlers(bool loop_handlers) {
  bool any_on_loop = false;
  for (int s : {SIGTERM, SIGINT}) {
    boost::system::error_code ec;
    if (loop_handlers) loop_signals_.add(s, ec);
    if (loop_handlers && !ec) {
      any_on_loop = true;
      continue;
    }
    if (std::signal(s, record_process_signal) != SIG_ERR) fallback_.push_back(s);
  }
  if (any_on_loop) arm();
  if (!fallback_.empty()) poll_fallback();
}

void DaemonSignals::arm() {
  loop_signals_.async_wait(
      [self = std::weak_ptr<DaemonSignals*>(self_)](const boost::system::error_code& ec, int s) {
        auto alive = self.lock();
        if (ec || !alive || !*alive) return;
        (*alive)->arm();
        (*alive)->_shutdown(daemon_signal_name(s));
      });
}

void DaemonSignals::poll_fallback() {
  poll_timer_.expires_after(FALLBACK_POLL);
  poll_timer_.async_wait(
      [self = std::weak_ptr<DaemonSignals*>(self_)](const boost::system::error_code& ec) {
        auto alive = self.lock();
        if (ec || !alive || !*alive) return;
        if (int s = pending_process_signal.exchange(0); s != 0)
          (*alive)->_shutdown(daemon_signal_name(s));
        (*alive)->poll_fallback();
      });
}

void DaemonSignals::_shutdown(const std::string& signal_name) {
  log::info("Received {}, shutting down agent...", signal_name);
  if (stopping_) return;  // the stop is under way
  stopping_ = true;
  // Posted, not run inline: _shutdown may be called from a handler in the middle of the
  // connection manager's work.
  stop_task_.spawn(
      loop_.get_executor(),
      [](AgentConnection& connection, asio::io_context& loop) -> asio::awaitable<void> {
        co_await connection.stop();
        // The daemon main routine does not go on: what is still pending on the
        // loop (tool requests, the public-address update) is abandoned.
        loop.stop();
      }(connection_, loop_));
}

asio::awaitable<int> _daemon_main(const Host& host, LauncherHooks hooks, asio::io_context& loop) {
  setup_logging_from_config();
  log::info("Velarix Security Agent (macOS daemon mode) starting");
  AgentConfig& cfg = config();
  if (!cfg.has_token()) {
    log::warning("No agent token configured. Daemon will idle until config.json is provisioned.");
    // The token is expected in a config.json written by activation by code; an unreadable
    // one ends the routine (the launcher goes on to the foreground run).
    do {
      co_await sleep_for(hooks.daemon_idle_period);
      cfg.reload();
    } while (!cfg.has_token());
  }
  if (!cfg.validate()) {
    log::error("Config invalid after activation, exiting.");
    co_return 1;
  }

  _load_tools(hooks);
  AgentConnection connection(cfg, default_inventory_providers(host));
  _register_tool_handler(connection, host, hooks);
  DaemonSignals signals(loop, connection);
  signals._install_signal_handlers();
  log::info("Server: {}", cfg.server_url_text());
  try {
    co_await connection.start();
  } catch (const std::exception& e) {
    log::error("Connection loop crashed: {}", e.what());
    throw;
  }
  // start returns only after a stop; the stop's task stops the loop when it ends.
  co_await signals.wait_stopped(std::chrono::seconds(10));
  co_return 0;
}

int run_as_daemon(const Host& host, const LauncherHooks& hooks) {
  return _run_on_new_loop([&](asio::io_context& loop) { return _daemon_main(host, hooks, loop); });
}

}  // namespace velarix
