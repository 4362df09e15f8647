/*
 * Trades an activation code for the agent's token and stores it. The code is brought to one form
 * and posted with the machine's host name, OS version and platform; the token and WebSocket URL
 * from the reply then go into the config file. Each failure on the way is logged and ends the call
 * with false, and the write comes only after both failure kinds of the reply are ruled out.
 */
#include "velarix_agent/activate_by_code.hpp"

#include <cstdio>
#include <system_error>

#include "velarix_agent/config.hpp"
#include "velarix_agent/enrollment.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace fs = std::filesystem;

namespace velarix {

std::string normalize_activation_code(const std::string& code) {
  // White space in the Unicode sense, as a code pasted from a web page or a chat may carry
  // a no-break space (U+00A0) or an ideographic space (U+3000) around it.
  std::string out = text::strip(code);
  // Only ASCII a to z change, whatever the locale: "ab-12" becomes "AB-12", and the bytes of a
  // multi-byte UTF-8 character stay as they are.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string activation_platform(const std::string& os_name) {
  // Lower-casing alone would give "windows" rather than "win32", hence the cases of their own.
  switch (os_of(os_name)) {
    case Os::windows: return "win32";
    case Os::darwin: return "macos";
    default: return text::to_lower(os_name);
  }  // "linux", and the same rule for other systems
}

bool activate_with_code(const Host& h, const std::string& code,
                        const std::optional<std::string>& server_url) {
  AgentConfig& cfg = config();
  // The path appended below starts with a slash, so one left on the base would double it.
  const std::string base =
      enrollment::strip_trailing_slashes(server_url.value_or(enrollment::default_api_url()));
  const std::string normalized = normalize_activation_code(code);
  // Tested after stripping, so a code of nothing but white space also ends here, before a request
  // is made.
  if (normalized.empty()) {
    log::error("Empty activation code");
    return false;
  }

  json body = json::object();
  body["code"] = normalized;
  body["hostname"] = enrollment::machine_hostname(h);
  body["os_version"] = h.os_name + " " + enrollment::machine_release(h);
  body["platform"] = activation_platform(h.os_name);
  auto res = enrollment::post_activation(base + "/api/agent/activate-by-code", body, cfg.exe_dir());
  if (res.kind == enrollment::ActivationReply::REFUSED) {
    log::error("Activation failed ({}): {}", res.status, log_safe(res.text));
    return false;
  }
  if (res.kind == enrollment::ActivationReply::FAILED) {
    log::error("Connection error during activation: {}", log_safe(res.text));
    return false;
  }

  const json& reply = res.reply;
  auto ws = reply.find("server_ws_url");
  // A member that is missing or not a string gives the default URL and does not fail the
  // activation.
  const std::string ws_url = ws != reply.end() && ws->is_string() ? ws->get<std::string>()
                                                                   : enrollment::default_ws_url();
  const fs::path dir = cfg._get_data_dir();
  const fs::path file = dir / CONFIG_FILE_NAME;
  try {
    write_config_file(dir, ws_url, reply["agent_token"].get<std::string>());
  } catch (const std::system_error& e) {
    // std::system_error is itself a std::exception, so its handler must stay ahead of the general
    // one, or this advice would never be logged.
    if (file::is_permission_error(e.code()))
      log::error("Permission denied writing {}. Run with sudo if installing as system daemon.",
                 log_safe(walk::path_text(file)));
    else
      log::error("Failed to save config to {}: {}", log_safe(walk::path_text(file)),
                 log_safe(e.what()));
    return false;
  } catch (const std::exception& e) {
    log::error("Failed to save config to {}: {}", log_safe(walk::path_text(file)),
               log_safe(e.what()));
    return false;
  }
  // The machine id is the server's text: escaped for the log and the console alike.
  const std::string machine = log_safe(enrollment::machine_text(reply));
  log::info("Agent activated! Config saved to {} (Machine: {})", log_safe(walk::path_text(file)),
            machine);
  const std::string line = "OK: agent activated, machine_id=" + machine + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output to a pipe is usually buffered; the flush hands the line over at once.
  std::fflush(stdout);
  return true;
}

}  // namespace velarix
