#include "velarix_agent/platform/host.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/fakes.hpp"
#include "velarix_agent/platform/process.hpp"

namespace velarix {

Host Host::fake(std::string os, std::map<std::string, std::string> env,
                std::filesystem::path home, unsigned euid) {
  Host h;
  h.os_name = std::move(os);
  auto shared_env = std::make_shared<std::map<std::string, std::string>>(std::move(env));
  h.env_lookup = [shared_env](const std::string& name) -> std::optional<std::string> {
    auto it = shared_env->find(name);
    if (it == shared_env->end()) return std::nullopt;
    return it->second;
  };
  h.home_lookup = [home] { return home; };
  h.euid_lookup = [euid] { return euid; };
  h.clock = std::make_shared<FakeClock>();
  h.workers = &worker_pool();
  h.runner = std::make_shared<ScriptedRunner>();
  auto facility = std::make_shared<FakeFacility>();
  facility->os.system = h.os_name;
  h.facility = std::move(facility);
  return h;
}

std::string real_os_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "Linux";
  return u.sysname;
}

static std::filesystem::path real_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir)
    return out->pw_dir;
  return "/";
}

Host make_real_host() {
  Host h;
  h.os_name = real_os_name();
  h.env_lookup = [](const std::string& name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
  h.home_lookup = real_home;
  h.euid_lookup = [] { return static_cast<unsigned>(::geteuid()); };
  h.clock = std::make_shared<Clock>();
  h.workers = &worker_pool();
  h.runner = make_process_runner();
  h.facility = make_system_facility();
  return h;
}

static std::unique_ptr<Host>& host_slot() {
  static std::unique_ptr<Host> slot;
  return slot;
}

Host& host() {
  auto& slot = host_slot();
  if (!slot) slot = std::make_unique<Host>(make_real_host());
  return *slot;
}

void set_host(Host h) { host_slot() = std::make_unique<Host>(std::move(h)); }

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace velarix
