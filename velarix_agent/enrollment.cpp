/*
 * Sends an activation request over TLS and sorts what comes back into granted, refused or failed,
 * so a caller can branch on the kind. The result starts out as FAILED and changes kind only once a
 * reply has been judged, which lets the early returns for transport and parse errors leave it
 * alone. The helpers turn reply fields and host details into text, with a fallback for missing
 * values.
 */
#include "velarix_agent/enrollment.hpp"

#include <chrono>

#include "velarix_agent/build_settings.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/net/https_client.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::enrollment {

namespace {
constexpr std::chrono::seconds REQUEST_TIMEOUT{15};
}

// "api//" becomes "api"; a text of slashes alone becomes empty.
std::string& default_api_url() {
  static std::string url = build::DEFAULT_API_URL;
  return url;
}

std::string& default_ws_url() {
  static std::string url = build::DEFAULT_WS_URL;
  return url;
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// {"detail": "expired"} gives expired, and a detail that is not a string gives its JSON text. An
// array, an object without the member or plain text comes back whole.
std::string failure_detail(const std::string& body) {
  // Done before parsing, since the parser throws on bytes that are not UTF-8.
  const std::string text = text::utf8_replace(body);
  try {
    json doc = json::parse(text);
    if (doc.is_object()) {
      if (auto it = doc.find("detail"); it != doc.end())
        return it->is_string() ? it->get<std::string>() : json_text(*it);
    }
  } catch (const json::exception&) {
  }
  return text;
}

// On a reply that is not an object, find returns end(), so the result is "?" as well.
std::string machine_text(const json& reply) {
  auto it = reply.find("machine_id");
  if (it == reply.end() || it->is_null()) return "?";
  return it->is_string() ? it->get<std::string>() : json_text(*it);
}

namespace {
// A host without a facility and a failing query both end in a default OsInfo.
OsInfo os_info_of(const Host& host) {
  try {
    if (host.facility) return host.facility->os_info();
  } catch (const std::exception&) {
  }
  return {};
}
}  // namespace

std::string machine_hostname(const Host& host) { return os_info_of(host).node; }
std::string machine_release(const Host& host) { return os_info_of(host).release; }

ActivationReply post_activation(const std::string& url, const json& body,
                                const std::filesystem::path& exe_dir) {
  ActivationReply out;
  net::HttpResponse res;
  try {
    // Inside the try, so a CA bundle or TLS context that cannot be set up is reported as FAILED,
    // with status 0.
    auto tls = net::make_client_tls_context(net::installed_ca_bundle(exe_dir));
    res = net::https_request("POST", url, json_text(body),
                             {{"Content-Type", "application/json"}}, REQUEST_TIMEOUT, tls);
  } catch (const std::exception& e) {
    out.text = net::error_text(e);
    return out;
  }
  out.status = res.status;
  // Checked before the body is parsed as a grant, because an error body need not be JSON.
  if (res.status >= 400) {
    out.kind = ActivationReply::REFUSED;
    out.text = failure_detail(res.body);
    return out;
  }
  try {
    out.reply = json::parse(res.body);  // rejects bytes that are not UTF-8
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the text it stopped at, which may be part of a
    // token: only the position is given.
    out.text = "the server's reply (HTTP " + std::to_string(res.status) +
               ") is not valid JSON (at byte " + std::to_string(e.byte) + ")";
    return out;
  }
  auto token = out.reply.is_object() ? out.reply.find("agent_token") : out.reply.end();
  if (!out.reply.is_object() || token == out.reply.end() || !token->is_string() ||
      token->get<std::string>().empty()) {
    out.kind = ActivationReply::REFUSED;
    out.text = "the server's reply holds no agent token";
    // Clears the parsed body, so a refused result carries no reply data; the token iterator is
    // invalid from here on.
    out.reply = json();
    return out;
  }
  out.kind = ActivationReply::GRANTED;
  return out;
}

}  // namespace velarix::enrollment
