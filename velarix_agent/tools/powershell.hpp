#pragma once
// Records written by a PowerShell script's last step, ConvertTo-Json. PowerShell writes a
// single record as a JSON object rather than an array of one, and nothing at all when
// there is none; every tool reads that output through this one rule.
#include <vector>

#include "velarix_agent/json.hpp"
#include "velarix_agent/platform/process.hpp"

namespace velarix::tools {

// The records of a finished run: none unless it ended with exit status 0 and its output
// is not blank. A top-level object is one record, an array holds the records, `null`
// (and any other scalar) means none. Output that is not JSON raises JsonSyntaxError.
std::vector<json> powershell_records(const TextRunResult& run);

// The same rule over output text alone (the caller has checked the exit status).
std::vector<json> powershell_records(std::string_view output);

}  // namespace velarix::tools
