// The config.json reader: the input is the file's content, read through
// AgentConfig::_load_from_file in a private temporary folder. A file is either taken (the
// settings hold exactly its string values) or refused with ConfigError; nothing else.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "velarix_agent/config.hpp"
#include "velarix_agent/json.hpp"

using velarix::json;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path dir;
  velarix::Host host;
  std::unique_ptr<velarix::AgentConfig> cfg;
  Fixture() : host(velarix::Host::fake("Linux", {}, "/nonexistent-home")) {
    std::string tmpl = (fs::temp_directory_path() / "vx-fuzz-config-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    host.home_lookup = [d = dir] { return d; };
    cfg = std::make_unique<velarix::AgentConfig>(host, dir / "exe");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void expect_member(const json& doc, const char* key, const std::optional<std::string>& field) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return;
  if (field != it->get<std::string>()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  const fs::path file = fx.dir / "config.json";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  velarix::AgentConfig& cfg = *fx.cfg;
  cfg.server_url.reset();
  cfg.agent_token.reset();
  try {
    cfg._load_from_file(file);
  } catch (const velarix::ConfigError&) {
    return 0;
  }
  // Taken: the document is a JSON object and its string members are the settings.
  const json doc = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.is_object()) std::abort();
  expect_member(doc, "server_url", cfg.server_url);
  expect_member(doc, "agent_token", cfg.agent_token);
  return 0;
}
