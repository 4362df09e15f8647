// check_updates on Windows: two PowerShell children started and awaited on the loop. The
// runner kills and reaps a child that outlives its 30 seconds.
#include "velarix_agent/errors.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_updates/check_updates.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

namespace {

std::vector<std::string> powershell_argv(const char* script) {
  return {"powershell", "-NoProfile", "-Command", script};
}

// Standard output of an awaited PowerShell run, decoded as UTF-8 (strictly). (The argv is
// built outside: g++ 12 mishandles braced lists in a coroutine.)
boost::asio::awaitable<std::string> powershell_stdout(const Host& host, const char* script) {
  RunOptions o;
  o.timeout = std::chrono::seconds(30);
  o.creation_flags = NO_WINDOW(host);
  std::vector<std::string> argv = powershell_argv(script);
  RunResult r = co_await host.runner->run_async(std::move(argv), o);
  if (!text::is_valid_utf8(r.stdout_bytes))
    throw ValueError("'utf-8' codec can't decode the output of powershell");
  co_return std::move(r.stdout_bytes);
}

}  // namespace

json hotfix_entries(std::string_view output) {
  json out = json::array();
  const std::string trimmed = text::strip(output);
  if (trimmed.empty()) return out;
  for (const auto& raw : split_on(trimmed, "\n")) {
    const auto fields = split_on(text::strip(raw), "|");
    if (fields.size() < 3) continue;
    json e = json::object();
    e["id"] = fields[0];
    e["description"] = fields[1];
    e["installed_on"] = fields[2];
    out.push_back(std::move(e));
  }
  return out;
}

boost::asio::awaitable<json> CheckUpdatesTool::_execute_windows(const Host& host) {
  json r = json::object();
  r["platform"] = "windows";
  // Each step fails on its own; the other still runs.
  try {
    const std::string out = co_await powershell_stdout(host, REBOOT_CHECK_SCRIPT);
    r["reboot_required"] = out.find("REBOOT_REQUIRED") != std::string::npos;
  } catch (const std::exception& e) {
    r["reboot_check_error"] = net::error_text(e);
  }
  try {
    const std::string out = co_await powershell_stdout(host, HOTFIX_SCRIPT);
    r["recent_hotfixes"] = hotfix_entries(out);
  } catch (const std::exception& e) {
    r["hotfix_check_error"] = net::error_text(e);
  }
  co_return r;
}

}  // namespace velarix::tools
