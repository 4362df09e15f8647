#pragma once
// run_command: one shell command line, its output, exit status and duration.
#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

// PowerShell writes UTF-8 once this precedes the command.
inline constexpr const char* POWERSHELL_UTF8_PREFIX =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
    "$OutputEncoding = [System.Text.Encoding]::UTF8; ";
inline constexpr std::size_t MAX_OUTPUT_CHARS = 50000;

// The argument vector for `command` in `shell` (lower case) on `os`.
std::vector<std::string> command_argv(Os os, const std::string& shell, const std::string& command);
// The whole-output form of the rule (the tool itself streams through
// platform/output_capture.hpp, which gives the same text): strict UTF-8, else code page
// 850; then trimmed and capped.
std::string decode_command_output(std::string_view bytes);
std::string cap_output(const std::string& text);

class RunCommandTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params);
};

extern const ToolDeclaration RUN_COMMAND_TOOL;

}  // namespace velarix::tools
