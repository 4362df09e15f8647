#include "devserver/console.hpp"

#include <cmath>

#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/tool_registry.hpp"

namespace velarix::devserver {
namespace {

// Host name and OS as the list shows them: text as sent, anything else in its JSON form.
json text_member(const std::optional<json>& snapshot, const char* key) {
  if (!snapshot || !snapshot->is_object()) return nullptr;
  auto it = snapshot->find(key);
  if (it == snapshot->end() || it->is_null()) return nullptr;
  if (it->is_string()) return *it;
  return json_text(browser_json(*it));
}

json number_member(const json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  if (it == data.end() || !it->is_number()) return nullptr;
  const double v = it->get<double>();
  return std::isfinite(v) ? *it : json(nullptr);
}

json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

Console::Console(ConsoleLimits limits, Publish publish)
    : limits_(limits), publish_(std::move(publish)) {}

void Console::connected(int conn, double time, std::string address) {
  Record& r = records_[conn];
  r = Record{};
  r.conn = conn;
  r.connected_at = time;
  r.address = std::move(address);
  publish_agent(r);
}

void Console::message(int conn, double time, const json& msg) {
  auto it = records_.find(conn);
  if (it == records_.end() || !msg.is_object()) return;
  Record& r = it->second;
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return;
  auto data = msg.find("data");
  if (data == msg.end() || !data->is_object()) return;

  if (*type == "heartbeat") {
    r.last_heartbeat = time;
    r.history.push_back(
        Point{time, number_member(*data, "cpu_percent"), number_member(*data, "ram_percent")});
    prune(r, time);
    json beat = json::object();
    beat["conn"] = conn;
    beat["time"] = time;
    beat["cpu_percent"] = r.history.back().cpu;
    beat["ram_percent"] = r.history.back().ram;
    publish_(sse_event("heartbeat", beat));
  } else if (*type == "system_info") {
    bool changed = false;
    if (!r.snapshot) {
      // The first snapshot is the one shown; a later system_info carries the public address.
      if (json_text(*data).size() <= limits_.snapshot_bytes) {
        r.snapshot = browser_json(*data);
      } else {
        r.snapshot = json{{"note", "the snapshot was larger than the console keeps"}};
      }
      changed = true;
    }
    if (auto ip = data->find("ip_public"); ip != data->end() && ip->is_string()) {
      r.ip_public = ip->get<std::string>();
      changed = true;
    }
    if (changed) publish_agent(r);
  }
}

void Console::closed(int conn, double time, const json& code) {
  auto it = records_.find(conn);
  if (it == records_.end()) return;
  Record& r = it->second;
  r.state = "closed";
  r.closed_at = time;
  r.close_code = code;
  publish_agent(r);
  forget_old_closed();
}

void Console::chat_sent(int conn, double time, const json& chat_message) {
  json e = json::object();
  e["conn"] = conn;
  e["time"] = time;
  e["message"] = browser_json(chat_message);
  publish_(sse_event("chat", e));
}

void Console::tool(int conn, double time, const std::string& request_id,
                   const std::string& tool_name, std::string_view outcome,
                   std::optional<double> duration_ms) {
  json e = json::object();
  e["conn"] = conn;
  e["time"] = time;
  e["request_id"] = request_id;
  e["tool_name"] = tool_name;
  e["outcome"] = std::string(outcome);
  if (duration_ms) e["duration_ms"] = *duration_ms;
  publish_(sse_event("tool", e));
}

json Console::summary(const Record& r) const {
  json s = json::object();
  s["conn"] = r.conn;
  s["state"] = r.state;
  s["hostname"] = text_member(r.snapshot, "hostname");
  s["os_version"] = text_member(r.snapshot, "os_version");
  s["address"] = r.address;
  s["ip_public"] = r.ip_public ? json(*r.ip_public) : json(nullptr);
  s["connected_at"] = r.connected_at;
  s["last_heartbeat"] = optional_number(r.last_heartbeat);
  s["closed_at"] = optional_number(r.closed_at);
  s["close_code"] = r.close_code;
  s["has_snapshot"] = r.snapshot.has_value();
  return s;
}

json Console::agents() const {
  json list = json::array();
  for (const auto& [_, r] : records_) list.push_back(summary(r));
  return json{{"agents", std::move(list)}};
}

std::optional<json> Console::agent(int conn, double now) const {
  auto it = records_.find(conn);
  if (it == records_.end()) return std::nullopt;
  const Record& r = it->second;
  json a = summary(r);
  a["snapshot"] = r.snapshot ? *r.snapshot : json(nullptr);
  json history = json::array();
  for (const auto& p : r.history)
    if (p.time >= now - limits_.history_seconds)
      history.push_back(json::array({p.time, p.cpu, p.ram}));
  a["history"] = std::move(history);
  a["history_seconds"] = limits_.history_seconds;
  return a;
}

std::string Console::hello_event() const {
  json hello = agents();
  hello["history_seconds"] = limits_.history_seconds;
  return sse_event("agents", hello);
}

void Console::prune(Record& r, double now) const {
  while (!r.history.empty() && (r.history.front().time < now - limits_.history_seconds ||
                                r.history.size() > limits_.history_points))
    r.history.pop_front();
}

void Console::publish_agent(const Record& r) { publish_(sse_event("agent", summary(r))); }

void Console::forget_old_closed() {
  std::size_t closed = 0;
  for (const auto& [_, r] : records_) closed += r.state == "closed";
  for (auto it = records_.begin(); it != records_.end() && closed > limits_.closed_kept;) {
    if (it->second.state == "closed") {
      it = records_.erase(it);
      --closed;
    } else {
      ++it;
    }
  }
}

std::string sse_event(std::string_view name, const json& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += json_text(data);  // one line: json_text escapes every line break
  out += "\n\n";
  return out;
}

json browser_json(json value) {
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  } else if (value.is_structured()) {
    for (auto& item : value) item = browser_json(std::move(item));
  }
  return value;
}

const json& tool_catalogue() {
  static const json catalogue = [] {
    tools::load_all_tools();
    return tools::get_all_tool_definitions();
  }();
  return catalogue;
}

}  // namespace velarix::devserver
