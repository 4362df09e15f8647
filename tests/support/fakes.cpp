/*
 * Builds a Host for tests that answers from data held in memory: scripted program runs, a settable
 * system inventory and a registry kept in maps. fake_host wires the pieces together, and a test
 * gets them back through fakes_of and fake_registry_of to add scripts, values or failures before
 * the code under test runs. Runner, facility and registry each guard their state with their own
 * lock, so a test can prepare and inspect them while other threads call in. Process handles read
 * the facility's live state, whereas an opened registry key works on a copy.
 */
#include "tests/support/fakes.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "velarix_agent/async.hpp"

namespace velarix {

// The environment is moved into one shared map that nothing outside the lookup can reach, so it
// stays fixed after this call. Home and euid are captured by value in the same way.
Host fake_host(std::string os, std::map<std::string, std::string> env, std::filesystem::path home,
               unsigned euid) {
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
  // The workers are not faked: the host points at the pool that worker_pool() returns.
  h.workers = &worker_pool();
  h.runner = std::make_shared<ScriptedRunner>();
  auto facility = std::make_shared<FakeFacility>();
  // Replaces the constructor's "Linux" so that os_info() agrees with os_name. It reads h.os_name
  // because os was moved from above, and it must run before the facility pointer is moved into the
  // host.
  facility->os.system = h.os_name;
  h.facility = std::move(facility);
  h.registry = std::make_shared<FakeRegistry>();
  return h;
}


// ---- ScriptedRunner ----

void ScriptedRunner::on(Argv argv, RunResult result) {
  // The captured result is copied out on each call, so a script is not used up and answers the
  // same argv any number of times.
  on(std::move(argv), [result](const Argv&, const RunOptions&) { return result; });
}

void ScriptedRunner::on(Argv argv, Action action) {
  std::lock_guard lock(mutex_);
  // A second script for the same argv is appended, not swapped in. The older one stays in the
  // list, hidden by play()'s search from the back.
  exact_.emplace_back(std::move(argv), std::move(action));
}

void ScriptedRunner::on_match(std::function<bool(const Argv&)> pred, Action action) {
  std::lock_guard lock(mutex_);
  matchers_.push_back({std::move(pred), std::move(action)});
}

void ScriptedRunner::fail(Argv argv, std::exception_ptr error) {
  // Stored as an ordinary exact script, so a later on() for the same argv overrides the failure,
  // and a later fail() overrides a result.
  on(std::move(argv), [error](const Argv&, const RunOptions&) -> RunResult {
    std::rethrow_exception(error);
  });
}

std::vector<ScriptedRunner::Call> ScriptedRunner::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can walk the list while other threads go on recording calls.
  return calls_;
}

void ScriptedRunner::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Both run() and run_async() end here. The action is copied out under the lock but called after it
// is released, so a slow script does not hold up other threads and may itself call on() or
// calls(). Predicates, by contrast, run with the lock held.
RunResult ScriptedRunner::play(const Argv& argv, const RunOptions& options, bool awaited) {
  Action action;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the search, so a call that no script answers, or whose script throws, still
    // shows up in calls().
    calls_.push_back({argv, options, awaited});
    // The latest script for an argv wins, so a test can override a fixture's default.
    for (auto it = exact_.rbegin(); it != exact_.rend() && !action; ++it)
      if (it->first == argv) action = it->second;
    // Matchers are tried only when no exact script was found, so an exact script beats a matching
    // predicate even if the predicate was added later.
    for (auto it = matchers_.rbegin(); it != matchers_.rend() && !action; ++it)
      if (it->pred(argv)) action = it->action;
  }
  // An argv without a script fails with ENOENT, the error for a program that does not exist. Tests
  // therefore see unscripted programs as not installed.
  if (!action)
    throw std::system_error(ENOENT, std::generic_category(),
                            argv.empty() ? std::string("empty argv") : argv.front());
  RunResult r = action(argv, options);
  apply_capture(r, options, argv.front());  // as the real runner keeps the streams
  return r;
}

RunResult ScriptedRunner::run(const Argv& argv, const RunOptions& options) {
  return play(argv, options, false);
}

// Takes its arguments by value so that the coroutine frame owns them. It has no suspension point
// of its own: the action runs to its end on the thread that resumes the coroutine.
boost::asio::awaitable<RunResult> ScriptedRunner::run_async(Argv argv, RunOptions options) {
  co_return play(argv, options, true);
}

// ---- FakeFacility ----

namespace {

// Keeps the pid and looks the process up again on each call, so changes a test makes to procs
// after opening take effect. It holds the facility by reference, which must outlive the handle.
class FakeHandle : public ProcessHandle {
 public:
  FakeHandle(FakeFacility& f, std::int64_t pid) : f_(f), pid_(pid) {}
  std::int64_t pid() const override { return pid_; }
  std::string name() override {
    auto l = f_.lock();
    return readable().info.name.value_or("");
  }
  std::string status() override {
    auto l = f_.lock();
    return readable().info.status.value_or("running");
  }
  void terminate() override {
    auto l = f_.lock();
    FakeProcess& p = signalable();
    // The signal is recorded even when the process ignores it, so a test can tell "TERM was sent
    // and ignored" from "never sent".
    p.signals.push_back("TERM");
    if (!p.ignores_term) p.alive = false;
  }
  void kill() override {
    auto l = f_.lock();
    FakeProcess& p = signalable();
    // Thrown before the signal is recorded: a failed kill leaves no "KILL" in signals and the
    // process alive.
    if (p.kill_fails) throw std::runtime_error("kill failed");
    p.signals.push_back("KILL");
    if (!p.survives_kill) p.alive = false;
  }
  // Does not wait. It records the timeout asked for and answers at once from the current state,
  // true when the process is dead or no longer listed, so time-out paths run without delay.
  bool wait_for(std::chrono::milliseconds timeout) override {
    auto l = f_.lock();
    f_.waits.push_back(timeout);
    FakeProcess* p = f_.find(pid_);
    return !p || !p->alive;
  }

 private:
  // A dead process may still be listed in procs, but it is reported as missing. This check comes
  // before the deny flags, so a dead process with deny_read set gives NoSuchProcess, not
  // AccessDenied.
  FakeProcess& alive() {
    FakeProcess* p = f_.find(pid_);
    if (!p || !p->alive) throw NoSuchProcess(pid_);
    return *p;
  }
  FakeProcess& readable() {
    FakeProcess& p = alive();
    if (p.deny_read) throw AccessDenied("access denied (pid=" + std::to_string(pid_) + ")");
    return p;
  }
  // Reading and signalling are denied separately, so a process can show its name and still refuse
  // terminate().
  FakeProcess& signalable() {
    FakeProcess& p = alive();
    if (p.deny_signal) throw AccessDenied("access denied (pid=" + std::to_string(pid_) + ")");
    return p;
  }
  FakeFacility& f_;
  std::int64_t pid_;
};

}  // namespace

// The defaults agree with each other: 16 GiB total less 8 GiB available gives 8 GiB used, which is
// 50 percent. Nothing recomputes them later, so a test that changes one field must adjust the
// others itself.
FakeFacility::FakeFacility() {
  memory.total = 16ull << 30;
  memory.available = 8ull << 30;
  memory.used = memory.total - memory.available;
  memory.free = 4ull << 30;
  memory.percent = 50.0;
  os = {"Linux", "testhost", "6.1.0-test", "#1 SMP Test", "x86_64", ""};
  processor = "Test Processor";
}

// Call with the lock held. An exception stored under a method's name is thrown on each call until
// the entry is removed or set to null.
void FakeFacility::check(const char* method) {
  auto it = failures.find(method);
  if (it != failures.end() && it->second) std::rethrow_exception(it->second);
}

// Call with the lock held, and use the pointer only while it is held. Dead processes are returned
// too, so callers check alive; with duplicate pids the first entry wins.
FakeProcess* FakeFacility::find(std::int64_t pid) {
  for (auto& p : procs)
    if (p.info.pid == pid) return &p;
  return nullptr;
}

MemoryInfo FakeFacility::virtual_memory() {
  auto l = lock();
  check("virtual_memory");
  return memory;
}

double FakeFacility::cpu_percent() {
  auto l = lock();
  // Counted before the failure check, so calls that throw are included.
  ++cpu_percent_calls;
  check("cpu_percent");
  return cpu;
}

std::optional<int> FakeFacility::cpu_count_logical() {
  auto l = lock();
  check("cpu_count_logical");
  return logical;
}

std::optional<int> FakeFacility::cpu_count_physical() {
  auto l = lock();
  check("cpu_count_physical");
  return physical;
}

std::optional<double> FakeFacility::cpu_freq_mhz() {
  auto l = lock();
  check("cpu_freq_mhz");
  return freq_mhz;
}

double FakeFacility::boot_time() {
  auto l = lock();
  check("boot_time");
  return boot;
}

std::vector<Partition> FakeFacility::disk_partitions(bool all) {
  auto l = lock();
  check("disk_partitions");
  // The two lists are independent: a test that wants a partition in both answers must add it to
  // both.
  return all ? all_partitions : partitions;
}

DiskUsage FakeFacility::disk_usage(const std::string& path) {
  auto l = lock();
  check("disk_usage");
  auto it = usage.find(path);
  if (it == usage.end()) throw std::system_error(ENOENT, std::generic_category(), path);
  return it->second;
}

std::vector<NetInterface> FakeFacility::net_if_addrs() {
  auto l = lock();
  check("net_if_addrs");
  return interfaces;
}

std::map<std::string, InterfaceStatus> FakeFacility::net_if_stats() {
  auto l = lock();
  check("net_if_stats");
  return if_stats;
}

std::vector<SocketEntry> FakeFacility::net_connections() {
  auto l = lock();
  check("net_connections");
  return sockets;
}

std::vector<UserSession> FakeFacility::users() {
  auto l = lock();
  check("users");
  return sessions;
}

std::vector<ProcessInfo> FakeFacility::processes() {
  auto l = lock();
  check("processes");
  std::vector<ProcessInfo> out;
  for (const auto& p : procs)
    if (p.alive) out.push_back(p.info);
  return out;
}

std::vector<ProcessInfo> FakeFacility::processes_with_skips(std::vector<std::string>& out) {
  auto l = lock();
  // processes() locks again on the same thread, so lock() has to be reentrant. If it throws, out
  // has not been touched; otherwise the skipped names are appended to what out already holds.
  auto list = processes();
  out.insert(out.end(), skipped.begin(), skipped.end());
  return list;
}

std::unique_ptr<ProcessHandle> FakeFacility::open_process(std::int64_t pid) {
  auto l = lock();
  check("open_process");
  FakeProcess* p = find(pid);
  // Only a missing or dead process fails here. The deny flags take effect later, when the handle
  // is used.
  if (!p || !p->alive) throw NoSuchProcess(pid);
  return std::make_unique<FakeHandle>(*this, pid);
}

std::vector<ServiceInfo> FakeFacility::windows_services() {
  auto l = lock();
  check("windows_services");
  return services;
}

OsInfo FakeFacility::os_info() {
  auto l = lock();
  check("os_info");
  return os;
}

std::string FakeFacility::processor_name() {
  auto l = lock();
  check("processor_name");
  return processor;
}

std::string FakeFacility::current_user() {
  auto l = lock();
  check("current_user");
  if (!user) throw std::runtime_error("no user name for this process");
  return *user;
}

std::string FakeFacility::resolve_ipv4(const std::string& host_name) {
  auto l = lock();
  check("resolve_ipv4");
  auto it = ipv4.find(host_name);
  if (it == ipv4.end()) throw std::runtime_error("cannot resolve " + host_name);
  return it->second;
}

// The references point into objects the host owns, so they must not outlive them. Replacing the
// clock, runner or facility with another type makes this throw.
HostFakes fakes_of(Host& h) {
  auto* clock = dynamic_cast<FakeClock*>(h.clock.get());
  auto* runner = dynamic_cast<ScriptedRunner*>(h.runner.get());
  auto* facility = dynamic_cast<FakeFacility*>(h.facility.get());
  if (!clock || !runner || !facility) throw std::logic_error("not a fake host");
  return {*clock, *runner, *facility};
}

// ---- FakeRegistry ----

namespace {

// Changes A to Z only. Other bytes, including those of multi-byte UTF-8 characters, pass through,
// so names that differ in the case of a non-ASCII letter stay different.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Holds its own copy of the key as it was at opening, so later set_value() calls do not show
// through an open handle. The MORE_DATA counter is shared with the registry, so retries on open
// keys are counted there.
class FakeRegistryKey : public RegistryKey {
 public:
  FakeRegistryKey(FakeRegistry::Key key, std::shared_ptr<std::atomic<int>> more_data)
      : key_(std::move(key)), more_data_(std::move(more_data)) {}

  long query_info(RegistryKeyInfo& info) override {
    if (closed_) return registry_error::INVALID_HANDLE;
    info = {};
    info.subkey_count = static_cast<std::uint32_t>(key_.subkeys.size());
    for (const auto& s : key_.subkeys)
      info.max_subkey_name_chars =
          std::max(info.max_subkey_name_chars, std::uint32_t(registry_utf16(s).size()));
    info.value_count = static_cast<std::uint32_t>(key_.values.size());
    for (const auto& v : key_.values) {
      info.max_value_name_chars =
          std::max(info.max_value_name_chars, std::uint32_t(registry_utf16(v.name).size()));
      info.max_value_data_bytes = std::max(info.max_value_data_bytes, std::uint32_t(v.data.size()));
    }
    // Halves the reported maxima, so a longest name of 10 units is given as 5. A caller that sizes
    // its buffers from this answer then gets MORE_DATA and has to grow them.
    if (key_.understate_sizes) {
      info.max_subkey_name_chars /= 2;
      info.max_value_name_chars /= 2;
      info.max_value_data_bytes /= 2;
    }
    return registry_error::SUCCESS;
  }

  // On entry name_chars counts units without the terminator: a 4-unit name passes with name_chars
  // 4 and still writes name[4], so the buffer needs one unit more than it states.
  long enum_value(std::uint32_t index, char16_t* name, std::uint32_t& name_chars,
                  std::uint32_t& type, unsigned char* data, std::uint32_t& data_bytes) override {
    if (closed_) return registry_error::INVALID_HANDLE;
    // Tested before the range check, so an error can also be placed just past the last value,
    // where NO_MORE_ITEMS would otherwise come.
    if (index == key_.enum_error_at) return key_.enum_error;
    if (index >= key_.values.size()) return registry_error::NO_MORE_ITEMS;
    const auto& v = key_.values[index];
    const std::u16string units = registry_utf16(v.name);
    // Both comparisons must be made before data_bytes is overwritten with the needed size. On
    // MORE_DATA the caller learns that size, but name_chars, type and the buffers stay as they
    // were.
    const bool short_name = name_chars < units.size();
    const bool short_data = data_bytes < v.data.size();
    data_bytes = static_cast<std::uint32_t>(v.data.size());
    if (short_name || short_data) {
      ++*more_data_;
      return registry_error::MORE_DATA;
    }
    std::copy(units.begin(), units.end(), name);
    name[units.size()] = u'\0';
    name_chars = static_cast<std::uint32_t>(units.size());
    type = v.type;
    std::copy(v.data.begin(), v.data.end(), data);
    return registry_error::SUCCESS;
  }

  long enum_key(std::uint32_t index, char16_t* name, std::uint32_t& name_chars) override {
    if (closed_) return registry_error::INVALID_HANDLE;
    if (index >= key_.subkeys.size()) return registry_error::NO_MORE_ITEMS;
    const std::u16string units = registry_utf16(key_.subkeys[index]);
    // name_chars is left unchanged here, so the caller is not told the length it needs.
    if (name_chars < units.size()) {
      ++*more_data_;
      return registry_error::MORE_DATA;
    }
    std::copy(units.begin(), units.end(), name);
    name[units.size()] = u'\0';
    name_chars = static_cast<std::uint32_t>(units.size());
    return registry_error::SUCCESS;
  }

  long query_value(const std::u16string& name, std::uint32_t& type, unsigned char* data,
                   std::uint32_t& data_bytes) override {
    if (closed_) return registry_error::INVALID_HANDLE;
    for (const auto& v : key_.values) {
      // Names are compared without regard to ASCII case, on the UTF-8 form in which the values are
      // stored.
      if (ascii_lower(registry_utf8(name)) != ascii_lower(v.name)) continue;
      const bool short_data = data_bytes < v.data.size();
      data_bytes = static_cast<std::uint32_t>(v.data.size());
      if (short_data) {
        ++*more_data_;
        return registry_error::MORE_DATA;
      }
      type = v.type;
      std::copy(v.data.begin(), v.data.end(), data);
      return registry_error::SUCCESS;
    }
    return registry_error::FILE_NOT_FOUND;
  }

  void close() override { closed_ = true; }

 private:
  FakeRegistry::Key key_;
  std::shared_ptr<std::atomic<int>> more_data_;
  bool closed_ = false;
};

}  // namespace

// Looking a key up creates it, after which open_key() finds it, even empty. The parent's subkeys
// list is not updated, so a test that enumerates must fill that in itself.
FakeRegistry::Key& FakeRegistry::key(RegistryHive hive, const std::string& path) {
  std::lock_guard lock(mutex_);
  return keys_[{hive, ascii_lower(path)}];
}

void FakeRegistry::set_string(RegistryHive hive, const std::string& path, const std::string& name,
                              const std::string& value, std::uint32_t type) {
  set_value(hive, path, name, type, utf16le(value));
}

void FakeRegistry::set_value(RegistryHive hive, const std::string& path, const std::string& name,
                             std::uint32_t type, std::string data) {
  // key() takes mutex_ itself, so it is called before the lock below; the other order would lock
  // the mutex twice on one thread.
  Key& k = key(hive, path);
  std::lock_guard lock(mutex_);
  for (auto& v : k.values) {
    // An existing value is overwritten in place and keeps its index and the spelling of its first
    // name.
    if (ascii_lower(v.name) == ascii_lower(name)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  k.values.push_back({name, type, std::move(data)});
}

void FakeRegistry::deny(RegistryHive hive, const std::string& path, long code) {
  Key& k = key(hive, path);
  std::lock_guard lock(mutex_);
  // The values stay in place, and a code of 0 lets the key be opened again.
  k.open_error = code;
}

int FakeRegistry::more_data_answers() const { return *more_data_; }

std::string FakeRegistry::utf16le(const std::string& utf8, bool with_nul) {
  std::string out;
  std::u16string units = registry_utf16(utf8);
  if (with_nul) units.push_back(u'\0');
  for (char16_t u : units) {
    // Low byte first: U+20AC becomes the bytes AC 20. The optional terminator adds two zero bytes.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

long FakeRegistry::open_key(RegistryHive hive, const std::u16string& path,
                            std::unique_ptr<RegistryKey>& key) {
  // Cleared first, so after any error the caller holds no key left from an earlier open.
  key.reset();
  std::lock_guard lock(mutex_);
  auto it = keys_.find({hive, ascii_lower(registry_utf8(path))});
  if (it == keys_.end()) return registry_error::FILE_NOT_FOUND;
  if (it->second.open_error) return it->second.open_error;
  key = std::make_unique<FakeRegistryKey>(it->second, more_data_);
  return registry_error::SUCCESS;
}

FakeRegistry& fake_registry_of(Host& h) {
  auto* r = dynamic_cast<FakeRegistry*>(h.registry.get());
  if (!r) throw std::logic_error("not a fake registry");
  return *r;
}

}  // namespace velarix
