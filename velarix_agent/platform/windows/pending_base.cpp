// Scaffold: the Windows files, folders, host, native interfaces, memory and registry are being
// written (their *_windows.cpp files replace this).
#include <stdexcept>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/host_system.hpp"
#include "velarix_agent/platform/memory.hpp"
#include "velarix_agent/platform/native.hpp"
#include "velarix_agent/platform/registry.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix {
namespace {
// Stands in for the Windows platform layer with fixed answers and no system calls. Functions with
// an error code to fill report not_supported, simple queries give a neutral value such as false,
// empty or nullopt, and a few that return a path or an object throw through pending(). Being
// noreturn, pending() lets those bodies end without a return value. Several definitions here have
// the same signatures as those in the *_windows.cpp files, so linking both into one program gives
// duplicate symbols.
[[noreturn]] void pending() { throw std::runtime_error("not built for Windows yet"); }
std::error_code not_supported() { return std::make_error_code(std::errc::not_supported); }
}  // namespace

std::string real_os_name() { return "Windows"; }
std::filesystem::path executable_dir() { pending(); }
namespace host_system {
std::filesystem::path home_dir() { pending(); }
unsigned effective_uid() { return 0; }
}  // namespace host_system

void release_idle_memory() {}

// Throws instead of returning a null pointer, so a caller gets no registry to dereference.
std::shared_ptr<Registry> make_system_registry() { pending(); }

namespace native {
bool scm_reachable() { return false; }
// Reads the same as a failed SID lookup, so callers need no separate case for it.
std::string process_user_sid() { return ""; }
bool service_is_running(const std::string&) { return false; }
bool has_stdout() { return false; }
}  // namespace native

namespace file {
// The same value as INVALID_HANDLE_VALUE, spelled out because windows.h is not included here.
NativeHandle Descriptor::invalid_handle() noexcept { return reinterpret_cast<void*>(-1); }
// Leaves the stored handle as it is; the open functions here hand out only empty descriptors, so
// there is nothing to release.
std::error_code Descriptor::close() noexcept { return {}; }
bool is_permission_error(const std::error_code&) { return false; }
// Throws even though ReadResult has a failed status, so checking the status alone does not catch
// this case.
ReadResult read_capped(const std::filesystem::path&, std::size_t) { pending(); }
std::error_code write_file_atomic(const std::filesystem::path&, std::string_view) { return not_supported(); }
std::error_code write_all(NativeHandle, std::string_view) { return not_supported(); }
NativeHandle standard_output() noexcept { return Descriptor::invalid_handle(); }
NativeHandle standard_error() noexcept { return Descriptor::invalid_handle(); }
Descriptor open_append(const std::filesystem::path&, std::error_code& ec) { ec = not_supported(); return {}; }
std::optional<std::uint64_t> size_of(const Descriptor&) { return std::nullopt; }
std::optional<FileStatus> status(const std::filesystem::path&, bool, std::error_code& ec) { ec = not_supported(); return std::nullopt; }
std::optional<FileStatus> status(const Descriptor&, std::error_code& ec) { ec = not_supported(); return std::nullopt; }
Descriptor open_read(const std::filesystem::path&, bool, std::error_code& ec) { ec = not_supported(); return {}; }
// The 0 must be read together with ec: with a clear ec it would mean the end of the file.
std::size_t read_some(const Descriptor&, char*, std::size_t, std::error_code& ec) { ec = not_supported(); return 0; }
std::error_code create_directories(const std::filesystem::path&) { return not_supported(); }
Descriptor create_exclusive(const std::filesystem::path&, unsigned, std::error_code& ec) { ec = not_supported(); return {}; }
std::error_code sync(const Descriptor&) { return not_supported(); }
std::error_code rename_no_replace(const std::filesystem::path&, const std::filesystem::path&) { return not_supported(); }
std::error_code copy_to_new(const Descriptor&, const std::filesystem::path&) { return not_supported(); }
std::error_code remove_file(const std::filesystem::path&) { return not_supported(); }
// The same answer as for an account that does not exist.
std::optional<std::string> home_of_user(const std::string&) { return std::nullopt; }
std::string error_text(const std::error_code& ec) { return ec.message(); }
}  // namespace file

namespace walk {
Dir Dir::open(const std::filesystem::path&, bool, std::error_code& ec) { ec = not_supported(); return {}; }
Dir Dir::open_child(std::string_view, std::error_code& ec) const { ec = not_supported(); return {}; }
std::optional<Status> Dir::status(std::error_code& ec) const { ec = not_supported(); return std::nullopt; }
// Callers must check ec, since an empty list alone looks like an empty folder.
std::vector<Entry> Dir::list(std::error_code& ec) const { ec = not_supported(); return {}; }
std::optional<Status> Dir::stat(std::string_view, bool, std::error_code& ec) const { ec = not_supported(); return std::nullopt; }
std::error_code Dir::unlink(std::string_view) const { return not_supported(); }
// With no return value or error code, the caller cannot learn that the tree is still there.
void Dir::remove_tree(std::string_view, std::uint64_t, int) const {}
// Does real work, unlike its neighbours: "a" and "b" give "a/b". The slash is added whatever dir
// holds, so an empty dir gives "/b".
std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }
// Returns before the visitor is called even once.
std::error_code walk_tree(const std::filesystem::path&, const WalkOptions&, const Visitor&) { return not_supported(); }
}  // namespace walk

}  // namespace velarix
