/*
 * Ends one process and answers with a JSON object. execute hands the work to run_blocking because
 * _kill may wait for seconds. _kill reads the parameters, opens a handle, checks the ID and the
 * name, and only then signals through that same handle and waits for the end. A bad pid leaves as
 * an exception, while a refusal, a missing process or denied access comes back as an object with
 * "killed" false.
 */
#include "velarix_agent/tools/kill_process.hpp"

#include "velarix_agent/async.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

// Entries must be lower case: _kill lower-cases the process name and looks for the whole of it, so
// an entry with a capital would not match.
const std::set<std::string> PROTECTED_PROCESSES = {
    "blued",          "configd",      "coreaudiod",   "csrss.exe",   "diskarbitrationd",
    "dwm.exe",        "explorer.exe", "fseventsd",    "init",        "kernel_task",
    "ksoftirqd",      "kthreadd",     "launchd",      "loginwindow", "logd",
    "lsass.exe",      "mds",          "mds_stores",   "notifyd",     "ntoskrnl.exe",
    "opendirectoryd", "powerd",       "registry",     "securityd",   "services.exe",
    "smss.exe",       "svchost.exe",  "syslogd",      "system",      "systemd",
    "systemstats",    "trustd",       "watchdogd",    "windowserver", "wininit.exe",
    "winlogon.exe"};

namespace {

// Together with KILL_WAIT this bounds the waiting in one request: 5 + 2 = 7 seconds when the
// graceful end times out.
constexpr auto GRACEFUL_WAIT = std::chrono::seconds(5);
// A killed process is gone within moments; one that is still there after this ignores the
// kill (uninterruptible sleep, a pid namespace's init) and the kill has failed.
constexpr auto KILL_WAIT = std::chrono::seconds(2);

json kill_failed(const std::string& error) { return json{{"error", error}, {"killed", false}}; }

// The pid as the request gave it: a JSON integer that is not negative. Integers too large
// for any process ID are kept (they name no process and are reported as not found).
struct RequestedPid {
  std::int64_t value = 0;  // INT64_MAX stands for anything larger
  std::string text;        // as written in the answers
};

// Throws on a missing or unfit pid instead of returning an error object; _kill calls it outside
// its try block, so the exception reaches the caller.
RequestedPid read_pid(const json& params) {
  const json* v = find_param(params, "pid");
  if (!v) throw ParameterError("missing required parameter 'pid'");
  // Must come before the signed test, which also accepts unsigned numbers: read as signed,
  // 9223372036854775808 would turn negative. Here its value is capped at INT64_MAX while text
  // keeps the digits the request gave.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return {u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u),
            std::to_string(u)};
  }
  // A float such as 12.0 or a string "12" is refused, not converted.
  if (!v->is_number_integer())
    throw ParameterError("parameter 'pid' must be an integer, not " + json_type_name(*v));
  const auto pid = v->get<std::int64_t>();
  if (pid < 0) throw ValueError("pid must be a positive integer (got " + std::to_string(pid) + ")");
  return {pid, std::to_string(pid)};
}

}  // namespace

const ToolDeclaration KILL_PROCESS_TOOL{
    "kill_process",
    "Terminate a process by its PID. Use with caution \u2014 killing system processes can cause "
    "instability. Always confirm with the user before killing a process. The process is "
    "terminated gracefully first, then forced if needed.",
    R"({"type": "object",
        "properties": {
          "pid": {"type": "integer", "description": "Process ID to terminate."},
          "force": {"type": "boolean", "default": false,
                    "description": "If true, force kill (SIGKILL). Default false (graceful SIGTERM first)."}},
        "required": ["pid"]})",
    make_tool<KillProcessTool>,
    every_system<&KillProcessTool::execute>(),
};

boost::asio::awaitable<json> KillProcessTool::execute(ToolContext ctx, json params) {
  // The job owns the parameters but only refers to the host, which must outlive it; ctx stays in
  // the suspended coroutine's frame during the wait.
  auto job = [&host = ctx.host, p = std::move(params)] { return _kill(host, p); };
  co_return co_await run_blocking(std::move(job));
}

json KillProcessTool::_kill(const Host& host, const json& params) {
  const RequestedPid pid = read_pid(params);
  const bool force = param_truthy(params, "force", false);
  const std::string& id = pid.text;
  SystemFacility& f = *host.facility;
  try {
    auto proc = f.open_process(pid.value);
    // Name and status are read before the signal, because the answer reports them after the
    // process is gone.
    const std::string name = proc->name();
    const std::string status = proc->status();
    // These two IDs are refused on every system, whatever the process is called. The test follows
    // the open, so if that throws NoSuchProcess the answer is "not found" instead.
    if (pid.value == 0 || pid.value == 4)
      return kill_failed("Cannot kill critical system process (PID " + id + ")");
    if (PROTECTED_PROCESSES.count(text::to_lower(name)))
      return kill_failed("Cannot kill protected system process '" + name + "' (PID " + id + ")");
    auto ended = [&](const char* method) {
      json r = json::object();
      r["killed"] = true;
      r["pid"] = pid.value;
      r["process_name"] = name;
      r["was_status"] = status;
      r["method"] = method;
      return r;
    };
    const std::string survived = "process " + id + " did not end";
    if (force) {
      proc->kill();
      if (!proc->wait_for(KILL_WAIT)) return kill_failed("Failed to force kill: " + survived);
      return ended("force");
    }
    proc->terminate();
    if (proc->wait_for(GRACEFUL_WAIT)) return ended("graceful");
    // Still there: kill the very process that was asked to end (the handle pins it).
    try {
      // A std::exception thrown in this block is answered as a failed force kill and does not
      // reach the outer handlers.
      proc->kill();
      if (!proc->wait_for(KILL_WAIT)) return kill_failed("Failed to force kill: " + survived);
    } catch (const std::exception& e) {
      return kill_failed("Failed to force kill: " + net::error_text(e));
    }
    // Unlike the answers built by ended, this one has no "process_name" or "was_status", so
    // readers must treat those as optional.
    return json{{"killed", true}, {"pid", pid.value}, {"method", "force_after_timeout"}};
  } catch (const NoSuchProcess&) {
    // Also covers a process that ends between the open and the signal, if the call then throws
    // NoSuchProcess.
    return kill_failed("Process " + id + " not found");
  } catch (const AccessDenied&) {
    return kill_failed("Access denied to kill process " + id + ". May need admin privileges.");
  }
}

}  // namespace velarix::tools
