#include "velarix_agent/tools/run_command.hpp"

#include <cmath>

#include "velarix_agent/async.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/output_capture.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools {

namespace {

constexpr std::int64_t MAX_TIMEOUT = 120;

// A number as the server reads it back in texts: 30, 10.5.
std::string number_text(const json& n) {
  if (n.is_number_float()) return format_float(n.get<double>());
  return n.dump();
}

// The whole-number part, for the log line's %d.
std::string whole_text(const json& n) {
  if (!n.is_number_float()) return n.dump();
  return fmt::format("{:.0f}", std::trunc(n.get<double>()));
}

double seconds_of(const json& n) { return n.get<double>(); }

}  // namespace

const ToolDeclaration RUN_COMMAND_TOOL{
    "run_command",
    "Execute a shell command on the remote machine. On Windows uses PowerShell or CMD; on "
    "macOS / Linux uses zsh or bash. Returns stdout, stderr, and exit code.",
    R"({"type": "object",
        "properties": {
          "command": {"type": "string", "description": "The command to execute"},
          "shell": {"type": "string", "enum": ["powershell", "cmd", "bash", "zsh"],
                    "description": "Shell to use. Default: powershell on Windows, zsh on macOS, bash on Linux."},
          "timeout": {"type": "integer", "description": "Timeout in seconds. Default: 30, Max: 120"}},
        "required": ["command"]})",
    make_tool<RunCommandTool>,
    every_system<&RunCommandTool::execute>(),
};

std::vector<std::string> command_argv(Os os, const std::string& shell, const std::string& command) {
  if (os == Os::windows) {
    if (shell == "powershell")
      return {"powershell.exe", "-NoProfile",  "-NonInteractive", "-ExecutionPolicy",
              "Bypass",         "-Command", std::string(POWERSHELL_UTF8_PREFIX) + command};
    return {"cmd.exe", "/c", "chcp 65001 >nul && " + command};
  }
  if (shell == "zsh") return {"/bin/zsh", "-c", command};
  return {"/bin/bash", "-c", command};
}

std::string decode_command_output(std::string_view bytes) {
  if (bytes.empty()) return "";
  const std::string decoded =
      text::is_valid_utf8(bytes) ? std::string(bytes) : text::cp850_to_utf8(bytes);
  return text::strip(decoded);
}

std::string cap_output(const std::string& t) {
  const std::size_t n = text::code_point_count(t);
  if (n <= MAX_OUTPUT_CHARS) return t;
  return text::first_chars(t, MAX_OUTPUT_CHARS) + "\n... (truncated, " + std::to_string(n) +
         " total chars)";
}

boost::asio::awaitable<json> RunCommandTool::execute(ToolContext ctx, json params) {
  const Host& h = ctx.host;
  const std::string command = text::strip(param_string(params, "command", ""));
  if (command.empty()) co_return json{{"error", "No command provided"}};
  // The shell would only ever see the part before it.
  if (contains_nul(command)) co_return nul_refused("Command");
  const std::string default_shell =
      h.os() == Os::windows ? "powershell" : h.os() == Os::darwin ? "zsh" : "bash";
  const std::string shell = text::to_lower(param_string(params, "shell", default_shell));
  json timeout = param_number(params, "timeout", 30);
  if (MAX_TIMEOUT < seconds_of(timeout)) timeout = MAX_TIMEOUT;  // the smaller of the two

  RunOptions options;
  options.timeout = seconds_to_timeout(seconds_of(timeout));
  options.creation_flags = NO_WINDOW(h);
  // Each stream is decoded, trimmed and capped while it arrives, in bounded memory.
  options.capture = CaptureMode::command_text;
  // Python and other interpreters the command starts write UTF-8 on Windows too.
  if (h.os() == Os::windows) options.env_extra["PYTHONIOENCODING"] = "utf-8";
  auto argv = command_argv(h.os(), shell, command);

  log::info("Running command: {} (shell={}, timeout={}s)", log_safe(text::first_chars(command, 80)),
            log_safe(shell), whole_text(timeout));
  auto clock = h.clock;
  const auto start = clock->now();
  auto elapsed_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
    return static_cast<std::int64_t>(d);
  };
  auto failure = [&](std::string error) {
    json r = json::object();
    r["error"] = std::move(error);
    r["duration_ms"] = elapsed_ms();
    r["command"] = command;
    r["shell"] = shell;
    return r;
  };

  std::string error;
  try {
    auto runner = h.runner;
    // The texts are finished on the worker too: nothing of the output touches the loop.
    auto job = [runner, argv = std::move(argv), options] {
      RunResult r = runner->run(argv, options);
      if (!r.stdout_text) r.stdout_text = command_output_text(r.stdout_bytes, MAX_OUTPUT_CHARS);
      if (!r.stderr_text) r.stderr_text = command_output_text(r.stderr_bytes, MAX_OUTPUT_CHARS);
      return r;
    };
    RunResult r = co_await run_blocking(std::move(job));
    const auto duration = elapsed_ms();
    json result = json::object();
    result["stdout"] = std::move(*r.stdout_text);
    result["stderr"] = std::move(*r.stderr_text);
    result["exit_code"] = r.exit_code;
    result["duration_ms"] = duration;
    result["command"] = command;
    result["shell"] = shell;
    co_return result;
  } catch (const TimeoutError&) {
    error = "Command timed out after " + number_text(timeout) + "s";
    co_return failure(error);
  } catch (const std::exception& e) {
    error = net::error_text(e);
  }
  log::error("Command execution failed: {}", log_safe(error));
  co_return failure(error);
}

}  // namespace velarix::tools
