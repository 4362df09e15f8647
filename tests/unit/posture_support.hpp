#pragma once
// Shared by the posture tool tests: recorded outputs and a temporary folder tree (TempTree).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "file_tree.hpp"
#include "velarix_agent/platform/process.hpp"

namespace vx_test {

inline std::string posture_fixture(const std::string& name) {
  std::ifstream f(std::string(VX_FIXTURES_DIR) + "/posture/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline velarix::RunResult output(std::string out, int exit_code = 0, std::string err = "") {
  velarix::RunResult r;
  r.exit_code = exit_code;
  r.stdout_bytes = std::move(out);
  r.stderr_bytes = std::move(err);
  return r;
}

}  // namespace vx_test
