#pragma once
// Shared by the posture tool tests: recorded outputs and a temporary folder tree.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

// A folder of its own under the temporary directory, removed with the object.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vx-posture-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dir(const std::string& rel) const {
    std::filesystem::create_directories(root_ / rel);
    return root_ / rel;
  }
  std::filesystem::path file(const std::string& rel, const std::string& content = "") const {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace vx_test
