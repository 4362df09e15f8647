#include "velarix_agent/connection.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "velarix_agent/json_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/base.hpp"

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
      return _NETWORK_ERRNOS.count(e.code().value()) > 0;
    return false;
  } catch (const std::system_error& e) {
    const auto& cat = e.code().category();
    if (cat == std::system_category() || cat == std::generic_category())
      return _NETWORK_ERRNOS.count(e.code().value()) > 0;
    return false;
  } catch (...) {
    return false;
  }
}

std::int64_t _next_reconnect_delay(std::int64_t current, bool network_error,
                                   std::int64_t max_delay) {
  const std::int64_t ceiling = network_error ? NETWORK_ERROR_MAX_DELAY : max_delay;
  const std::int64_t doubled = current > INT64_MAX / 2 ? INT64_MAX : current * 2;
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

// Waits never shorter than a second, so a zero or negative setting cannot spin.
double floor_wait(double seconds) { return seconds < 1.0 ? 1.0 : seconds; }

}  // namespace

AgentConnection::AgentConnection(const AgentConfig& cfg, InventoryProviders providers)
    : cfg_(cfg), providers_(std::move(providers)) {}

std::string AgentConnection::control_url() const {
  return cfg_.server_url_text() + "/ws/agent/control?token=" + cfg_.token_text();
}

std::shared_ptr<net::TlsContext> AgentConnection::_get_ssl_context() const {
  if (cfg_.server_url_text().rfind("wss://", 0) != 0) return nullptr;
  return net::make_client_tls_context(net::installed_ca_bundle(cfg_.exe_dir()));
}

asio::awaitable<void> AgentConnection::start() {
  _running = true;
  loop_ = co_await asio::this_coro::executor;
  _chat_window.set_event_loop(loop_);
  log::info("Agent starting...");
  co_await _connect_control();
}

asio::awaitable<void> AgentConnection::stop() {
  _running = false;
  if (auto ws = control_ws) co_await ws->close();
}

asio::awaitable<void> AgentConnection::_connect_control() {
  std::int64_t delay = cfg_.reconnect_delay;
  auto tls = _get_ssl_context();  // a bad CA bundle raises out of start, without retry
  const std::string url = control_url();
  while (_running) {
    bool network_error = false;
    std::exception_ptr failure;
    try {
      auto ws = co_await connector(url, tls, ws_options);
      control_ws = ws;
      delay = cfg_.reconnect_delay;
      log::info("Control channel connected to {}", cfg_.server_url_text());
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
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const net::ConnectionClosed&) {
        log::warning("Control channel disconnected, reconnecting in {}s", delay);
      } catch (...) {
        network_error = _is_network_error(failure);
        log::error("Connection error: {}, retrying in {}s", net::error_text(failure), delay);
      }
    }
    control_ws.reset();
    if (_running) {
      co_await sleep_seconds(floor_wait(static_cast<double>(delay)));
      delay = _next_reconnect_delay(delay, network_error, cfg_.max_reconnect_delay);
    }
  }
}

asio::awaitable<void> AgentConnection::_run_connection(Ws ws) {
  auto get_info = providers_.get_system_info;
  json snapshot = co_await run_blocking([get_info] { return get_info(); });
  // (messages are built before co_await: g++ 12 rejects initializer lists inside it)
  std::string first = json_text(json{{"type", "system_info"}, {"data", std::move(snapshot)}});
  co_await ws->send(std::move(first));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, _update_public_ip(ws), asio::detached);

  // Heartbeats run beside the message loop. A failing message loop ends the wait at once;
  // the heartbeat loop then ends by itself at its next send.
  struct Join {
    explicit Join(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    bool done = false;
  };
  auto join = std::make_shared<Join>(ex);
  asio::co_spawn(
      ex,
      [this, ws, join]() -> asio::awaitable<void> {
        co_await _heartbeat_loop(ws);
        join->done = true;
        join->timer.cancel();
      },
      asio::detached);
  co_await _control_loop(ws);
  while (!join->done) {
    join->timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await join->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> AgentConnection::_heartbeat_loop(Ws ws) {
  try {
    while (_running) {
      json metrics = providers_.get_live_metrics();
      std::string beat = json_text(json{{"type", "heartbeat"}, {"data", std::move(metrics)}});
      co_await ws->send(std::move(beat));
      // A null interval cannot be waited for: heartbeats stop for this connection.
      if (!cfg_.heartbeat_interval) co_return;
      co_await sleep_seconds(floor_wait(*cfg_.heartbeat_interval));
    }
  } catch (...) {
    // a failed send or wait ends the heartbeats of this connection silently
  }
}

asio::awaitable<void> AgentConnection::_control_loop(Ws ws) {
  for (;;) {
    auto text = co_await ws->receive();  // ConnectionClosed on an abnormal end
    if (!text) co_return;
    _handle_message(*text, ws);
  }
}

void AgentConnection::_handle_message(const std::string& text, const Ws& ws) {
  json data;
  try {
    data = json::parse(text);
  } catch (const json::exception&) {
    log::error("Invalid JSON received");
    return;
  }
  try {
    if (!data.is_object()) throw std::runtime_error("message is not a JSON object");
    const json* type = member(data, "type");
    const std::string type_text = render_value(type);
    const bool is_text = type && type->is_string();
    if (is_text && type_text == "heartbeat_ack") return;
    if (is_text && type_text == "execute_tool") {
      asio::co_spawn(loop_, _handle_tool_execution(std::move(data), ws),
                     asio::detached);
      return;
    }
    if (is_text && type_text == "chat_message") {
      const json* sender = member(data, "sender_name");
      const json* content = member(data, "content");
      const std::string sender_text = sender ? render_value(sender) : "Admin";
      if (content && !content->is_string()) throw std::runtime_error("chat content is not text");
      const std::string content_text = content ? content->get<std::string>() : "";
      log::info("Chat message from {}: {}", sender_text, text::first_chars(content_text, 50));
      _chat_window.show_message(sender_text, content_text);
      return;
    }
    log::warning("Unknown message type: {}", type_text);
  } catch (const std::exception& e) {
    log::error("Error handling message: {}", net::error_text(e));
  }
}

asio::awaitable<void> AgentConnection::_handle_tool_execution(json data, Ws ws) {
  const json* rid = member(data, "request_id");
  json request_id = rid ? *rid : json(nullptr);
  const json* name = member(data, "tool_name");
  const std::string tool_name = render_value(name);
  const json* params_member = member(data, "params");
  json params = params_member && tools::truthy(*params_member) ? *params_member : json::object();
  log::info("Executing tool: {} (request: {})", tool_name, render_value(rid));

  co_await _tool_semaphore.acquire();
  json result;
  std::exception_ptr failure;
  {
    SemaphoreGuard slot(_tool_semaphore);
    try {
      if (_tool_handler) {
        result = co_await _tool_handler(tool_name, std::move(params));
      } else {
        result = json{{"error", "No tool handler registered"}};
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    const std::string text = net::error_text(failure);
    log::error("Tool execution failed: {} - {}", tool_name, text);
    result = json{{"error", text}};
  }
  try {
    std::string reply = json_text(
        json{{"type", "tool_result"}, {"request_id", request_id}, {"result", std::move(result)}});
    co_await ws->send(std::move(reply));
  } catch (const std::exception& e) {
    log::error("Failed to send tool result: {}", net::error_text(e));
  }
}

asio::awaitable<void> AgentConnection::_update_public_ip(Ws ws) {
  try {
    auto ip = co_await providers_.fetch_public_ip();
    if (!ip || ip->empty()) co_return;
    set_cached_public_ip(*ip);
    json data = json::object();
    data["ip_public"] = *ip;
    std::string update = json_text(json{{"type", "system_info"}, {"data", std::move(data)}});
    co_await ws->send(std::move(update));
    log::info("Public IP detected: {}", *ip);
  } catch (const std::exception& e) {
    log::debug("Failed to fetch public IP: {}", net::error_text(e));
  }
}

}  // namespace velarix
