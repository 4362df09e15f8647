#include "velarix_agent/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/children.hpp"
#include "velarix_agent/platform/memory.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix {

namespace asio = boost::asio;

bool _is_network_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    const auto& cat = e.code().category();
    if (cat == asio::error::get_netdb_category() || cat == asio::error::get_addrinfo_category())
      return true;  // name resolution, whatever its code
    if (cat == boost::system::system_category() || cat == boost::system::generic_category())
      return MACOS_NETWORK_ERRNOS.count(e.code().value()) > 0;
    return false;
  } catch (const std::system_error& e) {
    const auto& cat = e.code().category();
    if (cat == std::system_category() || cat == std::generic_category())
      return MACOS_NETWORK_ERRNOS.count(e.code().value()) > 0;
    return false;
  } catch (...) {
    return false;
  }
}

std::int64_t _next_reconnect_delay(std::int64_t current, bool network_error,
                                   std::int64_t max_delay) {
  const std::int64_t ceiling = network_error ? NETWORK_ERROR_MAX_DELAY : max_delay;
  // saturating both ways: a negative setting keeps doubling without overflowing
  const std::int64_t doubled = current > INT64_MAX / 2   ? INT64_MAX
                               : current < INT64_MIN / 2 ? INT64_MIN
                                                         : current * 2;
  return std::min(doubled, ceiling);
}

std::string render_value(const json* value) {
  if (!value || value->is_null()) return "None";
  if (value->is_string()) return value->get<std::string>();
  return json_text(*value);
}

namespace {

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Waits never shorter than a second, so a zero, negative or NaN setting cannot spin, and
// never longer than MAX_WAIT_SECONDS, so the conversion to clock ticks cannot overflow.
double clamp_wait(double seconds) {
  if (!(seconds >= 1.0)) return 1.0;
  return seconds > MAX_WAIT_SECONDS ? MAX_WAIT_SECONDS : seconds;
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i]; ++i)
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool cancelled_here(const asio::cancellation_state& st) {
  return st.cancelled() != asio::cancellation_type::none;
}

// The tool_result message of one request, and how long its text was as first written.
struct ResultMessage {
  std::string text;
  std::size_t written = 0;
};

// A result whose JSON text is longer than `limit` bytes goes out as an error result instead.
ResultMessage result_message(json request_id, json result, std::size_t limit,
                             const std::string& tool_name) {
  json msg = json::object();
  msg["type"] = "tool_result";
  msg["request_id"] = std::move(request_id);
  msg["result"] = std::move(result);
  ResultMessage out;
  out.text = json_text(msg);
  out.written = out.text.size();
  msg["result"] = nullptr;
  if (out.text.size() <= limit) return out;  // the result's text is shorter still
  // The message is its envelope with the result's text in the place of "null".
  const std::size_t result_bytes = out.text.size() - (json_text(msg).size() - 4);
  if (result_bytes <= limit) return out;
  out.text = std::string();
  log::error("Tool result too large: {} ({} bytes, limit {})", log_safe(tool_name), result_bytes,
             limit);
  msg["result"] =
      json{{"error", fmt::format("Result too large: {} bytes (limit {})", result_bytes, limit)}};
  out.text = json_text(msg);
  return out;
}

}  // namespace

AgentConnection::AgentConnection(const AgentConfig& cfg, InventoryProviders providers)
    : _cfg(cfg), _providers(std::move(providers)) {}

std::string AgentConnection::control_url() const {
  return _cfg.server_url_text() + "/ws/agent/control?token=" + _cfg.token_text();
}

std::shared_ptr<net::TlsContext> AgentConnection::_get_ssl_context() const {
  if (!starts_with_nocase(_cfg.server_url_text(), "wss://")) return nullptr;
  return net::make_client_tls_context(net::installed_ca_bundle(_cfg.exe_dir()));
}

asio::awaitable<void> AgentConnection::start() {
  _running = true;
  _loop = co_await asio::this_coro::executor;
  _chat_window.set_event_loop(_loop);
  log::info("Agent starting...");
  std::exception_ptr failure;
  try {
    co_await _connect_control();
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing the manager started may outlive it: cancel what is left and wait for it.
  _tasks.cancel();
  if (!co_await _tasks.wait(TASK_DRAIN_BOUND))
    log::debug("{} task(s) still bound to worker jobs at stop", _tasks.size());
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> AgentConnection::stop() {
  _running = false;
  _wait_signal.emit(asio::cancellation_type::terminal);  // opening, snapshot, reconnect wait
  // Tool requests are abandoned: queued ones leave the queue, running ones are cancelled
  // and their children killed, so nothing is sent after the close.
  _tasks.cancel();
  kill_all_children();
  if (auto ws = control_ws) co_await ws->close();
}

namespace {
// (see TaskGroup: cancellation aborts waits without being raised again at the end)
template <typename T>
asio::awaitable<T> guarded(asio::awaitable<T> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(op);
}
}  // namespace

template <typename T>
asio::awaitable<T> AgentConnection::_until_stopped(asio::awaitable<T> op) {
  // The operation runs as a task of its own whose cancellation stop() triggers.
  struct Clear {
    asio::cancellation_signal& s;
    ~Clear() { s.slot().clear(); }
  } clear{_wait_signal};
  co_return co_await asio::co_spawn(
      _loop, guarded(std::move(op)),
      asio::bind_cancellation_slot(_wait_signal.slot(), asio::use_awaitable));
}

asio::awaitable<json> AgentConnection::_collect_snapshot() {
  // The collector cannot be cancelled: it runs on the pool with its own copy of what it
  // needs and delivers its result to an outcome, so a stop can abandon it.
  Outcome<json> snapshot;
  asio::post(worker_pool(), [snapshot, get_info = _providers.get_system_info] {
    json r = json::object();
    try {
      r = get_info();
    } catch (...) {
    }
    snapshot.set_value(std::move(r));
  });
  co_await snapshot.wait();  // operation_aborted when the stop cancels it
  co_return snapshot.get();
}

asio::awaitable<void> AgentConnection::_connect_control() {
  std::int64_t delay = _cfg.reconnect_delay;
  auto tls = _get_ssl_context();  // a bad CA bundle raises out of start, without retry
  const std::string url = control_url();
  while (_running) {
    bool network_error = false;
    std::exception_ptr failure;
    try {
      auto ws = co_await _until_stopped(connector(url, tls, ws_options));
      control_ws = ws;
      if (!_running) {  // stopped while the connection was opening
        co_await ws->close();
        break;
      }
      delay = _cfg.reconnect_delay;
      log::info("Control channel connected to {}", _cfg.server_url_text());
      std::exception_ptr inner;
      try {
        co_await _run_connection(ws);
      } catch (...) {
        inner = std::current_exception();
      }
      co_await ws->close();  // leaving the connection's scope closes it
      if (inner) std::rethrow_exception(inner);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !_running) failure = nullptr;  // the stop aborted this attempt
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const net::ConnectionClosed&) {
        log::warning("Control channel disconnected, reconnecting in {}s", delay);
      } catch (...) {
        network_error = _is_network_error(failure);
        log::error("Connection error: {}, retrying in {}s", log_safe(net::error_text(failure)),
                   delay);
      }
    }
    control_ws.reset();
    if (_running) {
      try {
        co_await _until_stopped(sleep_seconds(clamp_wait(static_cast<double>(delay))));
      } catch (const boost::system::system_error&) {
        // cancelled by stop()
      }
      delay = _next_reconnect_delay(delay, network_error, _cfg.max_reconnect_delay);
    }
  }
}

asio::awaitable<void> AgentConnection::_run_connection(Ws ws) {
  json first_msg = json::object();
  first_msg["type"] = "system_info";
  first_msg["data"] = co_await _until_stopped(_collect_snapshot());
  std::string first = json_text(first_msg);
  first_msg = json();
  co_await ws->send(std::move(first));
  auto ex = co_await asio::this_coro::executor;
  _tasks.spawn(ex, _update_public_ip(ws));

  // Heartbeats run beside the message loop. A failing message loop ends the wait at once;
  // the heartbeat loop then ends by itself at its next send.
  Outcome<> heartbeats_ended;
  _tasks.spawn(ex, [](AgentConnection* self, Ws ws, Outcome<> ended) -> asio::awaitable<void> {
    co_await self->_heartbeat_loop(ws);
    ended.set_value();
  }(this, ws, heartbeats_ended));
  co_await _control_loop(ws);
  co_await heartbeats_ended.wait();
}

asio::awaitable<void> AgentConnection::_heartbeat_loop(Ws ws) {
  int beats = 0;
  // One message object for every beat: only its figures are replaced.
  json message = json::object();
  message["type"] = "heartbeat";
  message["data"] = json::object();
  json& data = message["data"];
  try {
    while (_running) {
      data = _providers.get_live_metrics();
      co_await ws->send(json_text(message));
      // Once the first beats have run their code, what is resident is what the idle agent
      // uses; the start-up's pages go.
      if (++beats == 2) {
        auto release = release_memory;
        co_await run_blocking(std::move(release));
      }
      // A null interval cannot be waited for: heartbeats stop for this connection.
      if (!_cfg.heartbeat_interval) co_return;
      co_await sleep_seconds(clamp_wait(*_cfg.heartbeat_interval));
    }
  } catch (...) {
    // a failed send or wait ends the heartbeats of this connection silently
  }
}

asio::awaitable<void> AgentConnection::_control_loop(Ws ws) {
  for (;;) {
    auto text = co_await ws->receive();  // ConnectionClosed on an abnormal end
    if (!text) co_return;
    _handle_message(std::move(*text), ws);
  }
}

void AgentConnection::_handle_message(std::string text, const Ws& ws) {
  // The answer to every heartbeat, told apart without parsing it.
  if (is_single_member_object(text, "type", "heartbeat_ack")) return;
  json data;
  try {
    data = parse_json_message(text);
  } catch (const JsonSyntaxError&) {
    log::error("Invalid JSON received");
    return;
  } catch (const std::exception& e) {  // nested too deep
    log::error("Error handling message: {}", log_safe(e.what()));
    return;
  }
  text = std::string();  // a queued request keeps only its parsed form
  try {
    if (!data.is_object()) throw std::runtime_error("message is not a JSON object");
    const json* type = member(data, "type");
    const std::string type_text = render_value(type);
    const bool is_text = type && type->is_string();
    if (is_text && type_text == "heartbeat_ack") return;
    if (is_text && type_text == "execute_tool") {
      if (!_running) return;  // stopping: no new requests
      _tasks.spawn(_loop, _handle_tool_execution(std::move(data), ws));
      return;
    }
    if (is_text && type_text == "chat_message") {
      const json* sender = member(data, "sender_name");
      const json* content = member(data, "content");
      const std::string sender_text = sender ? render_value(sender) : "Admin";
      if (content && !content->is_string()) throw std::runtime_error("chat content is not text");
      const std::string content_text = content ? content->get<std::string>() : "";
      log::info("Chat message from {}: {}", log_safe(sender_text),
                log_safe(text::first_chars(content_text, 50)));
      _chat_window.show_message(sender_text, content_text);
      return;
    }
    log::warning("Unknown message type: {}", log_safe(type_text));
  } catch (const std::exception& e) {
    log::error("Error handling message: {}", log_safe(net::error_text(e)));
  }
}

std::chrono::steady_clock::duration tool_request_deadline(const std::string& tool_name) {
  if (tool_name == "scan_malware") return SCAN_REQUEST_DEADLINE;
  return TOOL_REQUEST_DEADLINE;
}

// Runs one tool and hands its outcome to the request through `run`. Static, with its own
// copy of the handler: a tool left behind by its deadline may end after the connection.
asio::awaitable<void> AgentConnection::_run_tool(std::shared_ptr<ToolRun> run, ToolHandler handler,
                                                 std::string tool_name, json params) {
  json result;
  std::exception_ptr failure;
  try {
    if (handler) {
      result = co_await handler(tool_name, std::move(params));
    } else {
      result = json{{"error", "No tool handler registered"}};
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (run->abandoned) {
    log::info("Tool finished after its request timed out: {}", log_safe(tool_name));
    co_return;
  }
  if (failure)
    run->outcome.set_exception(failure);
  else
    run->outcome.set_value(std::move(result));
}

asio::awaitable<void> AgentConnection::_handle_tool_execution(json data, Ws ws) {
  // Fields are moved out of the message: a queued request holds one copy of its params.
  json request_id = nullptr;
  if (auto it = data.find("request_id"); it != data.end()) request_id = std::move(*it);
  const json* name = member(data, "tool_name");
  const std::string tool_name = render_value(name);
  json params = json::object();
  if (auto it = data.find("params"); it != data.end() && truthy(*it)) params = std::move(*it);
  log::info("Executing tool: {} (request: {})", log_safe(tool_name),
            log_safe(render_value(&request_id)));
  data = json();

  auto cancel_state = co_await asio::this_coro::cancellation_state;
  try {
    co_await _tool_semaphore.acquire();
  } catch (const boost::system::system_error&) {
    co_return;  // dropped from the queue by stop()
  }
  json result;
  std::exception_ptr failure;
  {
    SemaphoreGuard slot(_tool_semaphore);
    // A slot handed over while the stop was cancelling this request: do not start it.
    if (cancelled_here(cancel_state) || !_running) co_return;
    // The tool runs as a member task of its own, so that its deadline can leave it behind.
    auto run = std::make_shared<ToolRun>();
    const auto deadline = std::min<std::chrono::steady_clock::duration>(request_deadline(tool_name),
                                                                        TOOL_REQUEST_DEADLINE_CAP);
    const auto give_up = deadline_after(deadline);
    _tasks.spawn(_loop, _run_tool(run, _tool_handler, tool_name, std::move(params)));
    bool finished = false;
    try {
      finished = co_await run->outcome.wait_until(give_up);
    } catch (const boost::system::system_error&) {
      // cancelled by stop()
    }
    if (finished) {
      try {
        result = run->outcome.get();
      } catch (...) {
        failure = std::current_exception();
      }
    } else if (!cancelled_here(cancel_state) && _running) {
      run->abandoned = true;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
      log::warning("Tool request timed out after {} s: {} (request: {}); {} of {} slots in use",
                   seconds, log_safe(tool_name), log_safe(render_value(&request_id)),
                   EXECUTION_SLOTS - _tool_semaphore.available(), EXECUTION_SLOTS);
      result = json{{"error", "Tool timed out after " + std::to_string(seconds) + " seconds"}};
    }
  }
  if (cancelled_here(cancel_state) || !_running) {
    log::debug("Tool request abandoned at stop: {}", log_safe(tool_name));
    co_return;  // nothing is sent after the close
  }
  if (failure) {
    const std::string text = net::error_text(failure);
    log::error("Tool execution failed: {} - {}", log_safe(tool_name), log_safe(text));
    result = json{{"error", text}};
  }
  std::size_t written = 0;
  try {
    ResultMessage reply =
        result_message(std::move(request_id), std::move(result), max_result_bytes, tool_name);
    written = reply.written;
    co_await ws->send(std::move(reply.text));
  } catch (const std::exception& e) {
    if (cancelled_here(cancel_state)) co_return;
    log::error("Failed to send tool result: {}", log_safe(net::error_text(e)));
  }
  // The result and its text are gone now; what they took is given back, so one large
  // answer does not leave the agent holding it. Small results (most) skip this.
  if (written >= RELEASE_AFTER_RESULT_BYTES && !cancelled_here(cancel_state)) {
    auto release = release_memory;
    co_await run_blocking(std::move(release));
  }
}

asio::awaitable<void> AgentConnection::_update_public_ip(Ws ws) {
  co_await _report_public_ip(ws);
  // The connect round (snapshot, address, their TLS and parsing) is over: give back what only
  // it needed.
  auto release = release_memory;
  co_await run_blocking(std::move(release));
}

asio::awaitable<void> AgentConnection::_report_public_ip(Ws ws) {
  try {
    auto ip = co_await _providers.fetch_public_ip();
    if (!ip || ip->empty()) co_return;
    set_cached_public_ip(*ip);
    json data = json::object();
    data["ip_public"] = *ip;
    std::string update = json_text(json{{"type", "system_info"}, {"data", std::move(data)}});
    co_await ws->send(std::move(update));
    log::info("Public IP detected: {}", log_safe(*ip));
  } catch (const std::exception& e) {
    log::debug("Failed to fetch public IP: {}", log_safe(net::error_text(e)));
  }
}

}  // namespace velarix
