#pragma once
// Records written by a PowerShell script's last step, ConvertTo-Json. PowerShell writes a
// single record as a JSON object rather than an array of one, and nothing at all when
// there is none; every tool reads that output through this one rule.
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/json.hpp"
#include "velarix_agent/platform/command_line.hpp"
#include "velarix_agent/platform/process.hpp"

namespace velarix::tools {

// The records of a finished run: none unless it ended with exit status 0 and its output
// is not blank. A top-level object is one record, an array holds the records, `null`
// (and any other scalar) means none. Output that is not JSON raises JsonSyntaxError.
std::vector<json> powershell_records(const TextRunResult& run);

// For a query that always has records on a working system (the local users, the ROOT
// certificate store, the installed-software keys): the same, but a run that ends with exit
// status 0 and prints nothing raises (PowerShell that fails without a word is no answer).
std::vector<json> powershell_records_expected(const TextRunResult& run);

// The same rule over output text alone (the caller has checked the exit status).
std::vector<json> powershell_records(std::string_view output);

// A PowerShell single-quoted string literal holding `value` as it is: every character that
// PowerShell takes for a single quote (the ASCII quote and U+2018 to U+201B) is doubled, so
// nothing in the value can end the literal.
std::string powershell_literal(std::string_view value);

// The Windows command line of an argument vector (platform/command_line.hpp).
using velarix::windows_command_line;

}  // namespace velarix::tools
