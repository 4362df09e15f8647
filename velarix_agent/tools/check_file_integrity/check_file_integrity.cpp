#include "velarix_agent/tools/check_file_integrity/check_file_integrity.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "velarix_agent/async.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix::tools {

const std::vector<std::string> WINDOWS_TARGETS = {
    "C:\\Windows\\System32\\ntoskrnl.exe", "C:\\Windows\\System32\\winlogon.exe",
    "C:\\Windows\\System32\\lsass.exe",    "C:\\Windows\\System32\\services.exe",
    "C:\\Windows\\System32\\svchost.exe",  "C:\\Windows\\System32\\cmd.exe",
    "C:\\Windows\\System32\\powershell.exe", "C:\\Windows\\System32\\taskmgr.exe",
    "C:\\Windows\\System32\\regedit.exe",  "C:\\Windows\\System32\\msiexec.exe",
    "C:\\Windows\\System32\\rundll32.exe", "C:\\Windows\\System32\\regsvr32.exe",
    "C:\\Windows\\System32\\wscript.exe",  "C:\\Windows\\System32\\cscript.exe",
    "C:\\Windows\\System32\\mshta.exe",
};

const std::vector<std::string> MACOS_TARGETS = {
    "/sbin/launchd",
    "/usr/bin/sudo",
    "/usr/bin/login",
    "/usr/bin/ssh",
    "/usr/sbin/sshd",
    "/usr/sbin/cron",
    "/bin/bash",
    "/bin/zsh",
    "/bin/sh",
    "/usr/lib/dyld",
    "/System/Library/CoreServices/SystemVersion.plist",
    "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow",
    "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder",
    "/usr/libexec/sshd-keygen-wrapper",
};

namespace {

constexpr std::size_t CHUNK = 65536;
// The walk stops after the folder in which this many recent files were found.
constexpr std::size_t SCAN_STOP = 200;
constexpr std::size_t SCAN_KEEP = 100;

std::string local_time_text(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  if (static_cast<double>(t) > seconds) --t;  // floor, for times before the epoch
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string errno_text(const std::error_code& ec, const std::string& path) {
  return "[Errno " + std::to_string(ec.value()) + "] " + file::error_text(ec) + ": '" + path + "'";
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::vector<std::string> read_paths(const json& params, Os os, bool& defaulted) {
  const json* v = find_param(params, "paths");
  defaulted = !v || v->is_null() || (v->is_array() && v->empty());
  if (defaulted) return CheckFileIntegrityTool::_default_targets(os);
  if (!v->is_array())
    throw ParameterError("parameter 'paths' must be an array, not " + json_type_name(*v));
  std::vector<std::string> out;
  for (const json& item : *v) {
    if (!item.is_string())
      throw ParameterError("parameter 'paths' must hold strings, not " + json_type_name(item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The request as every branch reads it, in this order.
struct IntegrityRequest {
  bool defaulted = false;  // no paths given: the system's critical files
  std::vector<std::string> paths;
  bool compute_hashes = true;
  json baseline = json::object();
  std::optional<std::string> scan_directory;
  double hours = 24;
};

IntegrityRequest integrity_request(const json& params, Os os) {
  IntegrityRequest r;
  r.paths = read_paths(params, os, r.defaulted);
  r.compute_hashes = param_truthy(params, "compute_hashes", true);
  if (const json* b = find_param(params, "baseline"); b && truthy(*b)) {
    if (!b->is_object())
      throw ParameterError("parameter 'baseline' must be an object, not " + json_type_name(*b));
    r.baseline = *b;
  }
  if (const json* d = find_param(params, "scan_directory"); d && !d->is_null()) {
    if (!d->is_string())
      throw ParameterError("parameter 'scan_directory' must be a string, not " +
                           json_type_name(*d));
    if (!d->get<std::string>().empty()) r.scan_directory = d->get<std::string>();
  }
  // Any number of hours: the cut-off is computed in floating point (no overflow), so a huge
  // window simply reaches back before every file.
  r.hours = param_number(params, "modified_within_hours", json(24)).get<double>();
  return r;
}

// The answer elsewhere, as the server has always been given it.
json integrity_unsupported(const std::string&) {
  return json{{"error", "This tool only supports Windows and macOS"}};
}

}  // namespace

const ToolDeclaration CHECK_FILE_INTEGRITY_TOOL{
    "check_file_integrity",
    "Check integrity of critical system files (Windows / macOS) by computing their SHA-256 "
    "hashes and reporting file metadata (size, modification time). Can scan default critical "
    "system files for the host OS or a custom list of paths. Can also compare current hashes "
    "against a provided baseline to detect tampering. Useful for detecting rootkits, malware "
    "persistence, or unauthorized file modifications.",
    R"({"type": "object",
        "properties": {
          "paths": {"type": "array", "items": {"type": "string"},
                    "description": "List of file paths to check. Defaults to critical Windows system files."},
          "compute_hashes": {"type": "boolean", "default": true,
                             "description": "Compute SHA-256 hashes (slower but more thorough). Default true."},
          "baseline": {"type": "object",
                       "description": "Optional dict of {path: expected_sha256} to compare against."},
          "scan_directory": {"type": "string",
                             "description": "Optional directory to scan for recently modified files (last N hours)."},
          "modified_within_hours": {"type": "integer", "default": 24,
                                    "description": "When scan_directory is set, report files modified within this many hours. Default 24."}}})",
    make_tool<CheckFileIntegrityTool>,
    {.windows = tool_entry<&CheckFileIntegrityTool::execute>,
     .darwin = tool_entry<&CheckFileIntegrityTool::execute>,
     .linux = tool_entry<&CheckFileIntegrityTool::on_linux>,
     .unsupported = integrity_unsupported},
};

std::vector<std::string> CheckFileIntegrityTool::_default_targets(Os os) {
  switch (os) {
    case Os::windows: return WINDOWS_TARGETS;
    case Os::darwin: return MACOS_TARGETS;
    case Os::linux: return LINUX_TARGETS;
    case Os::other: break;
  }
  return {};
}

std::optional<std::string> CheckFileIntegrityTool::_hash_file(const std::string& path,
                                                              std::uint64_t max_size) {
  auto d = _hash_file_digests(path, {"sha256"}, max_size);
  if (!d) return std::nullopt;
  return std::move((*d)[0]);
}

std::optional<std::vector<std::string>> CheckFileIntegrityTool::_hash_file_digests(
    const std::string& path, const std::vector<std::string>& algorithms, std::uint64_t max_size) {
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  std::vector<Ctx> contexts;
  for (const std::string& name : algorithms) {
    const EVP_MD* md = name == "md5" ? EVP_md5() : EVP_sha256();
    Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
    contexts.push_back(std::move(ctx));
  }
  std::error_code ec;
  // Opening never waits (a FIFO), and only a regular file is read: a device such as
  // /dev/zero would never end.
  file::Descriptor fd = file::open_read(path, true, ec);
  if (!fd.valid()) return std::nullopt;
  auto st = file::status(fd, ec);
  if (!st || st->type != file::FileStatus::Type::regular || st->size > max_size)
    return std::nullopt;
  std::unique_ptr<char[]> buf(new char[CHUNK]);
  std::uint64_t total = 0;
  // At most one byte beyond the limit is read: a file that grew past it is not hashed.
  for (;;) {
    const std::uint64_t room = max_size + 1 - total;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, room));
    const std::size_t n = file::read_some(fd, buf.get(), want, ec);
    if (ec) return std::nullopt;
    if (n == 0) break;
    total += n;
    if (total > max_size) return std::nullopt;
    for (Ctx& ctx : contexts)
      if (EVP_DigestUpdate(ctx.get(), buf.get(), n) != 1) return std::nullopt;
  }
  std::vector<std::string> out;
  for (Ctx& ctx : contexts) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    out.push_back(hex(md, len));
  }
  return out;
}

std::string CheckFileIntegrityTool::_baseline_status(const json& baseline, const std::string& path,
                                                     const std::optional<std::string>& hash) {
  if (!baseline.is_object() || !hash) return "ok";
  auto it = baseline.find(path);
  if (it == baseline.end() || !truthy(*it)) return "ok";
  if (!it->is_string())
    throw ParameterError("baseline value for '" + path + "' must be a string, not " +
                         json_type_name(*it));
  return text::to_lower(it->get<std::string>()) != *hash ? "TAMPERED" : "ok";
}

json CheckFileIntegrityTool::_get_file_info(const std::string& path) {
  json r = json::object();
  r["path"] = path;
  if (path.find('\0') != std::string::npos) {
    r["exists"] = nullptr;
    r["error"] = "stat: embedded null character in path";
    return r;
  }
  std::error_code ec;
  auto st = file::status(path, true, ec);
  if (!st) {
    if (ec == std::errc::no_such_file_or_directory) {
      r["exists"] = false;
    } else {
      r["exists"] = nullptr;
      r["error"] = errno_text(ec, path);
    }
    return r;
  }
  r["exists"] = true;
  r["size_bytes"] = st->size;
  r["modified_at"] = local_time_text(st->mtime);
  return r;
}

json CheckFileIntegrityTool::_scan_files(const std::vector<std::string>& paths,
                                         bool compute_hashes, const json& baseline) {
  json results = json::array();
  for (const std::string& path : paths) {
    json info = _get_file_info(path);
    if (info["exists"].is_boolean() && !info["exists"].get<bool>()) {
      info["status"] = "missing";
      results.push_back(std::move(info));
      continue;
    }
    if (info["exists"].is_null()) {
      info["status"] = "error";
      results.push_back(std::move(info));
      continue;
    }
    std::optional<std::string> hash;
    bool skipped = true;
    if (info["size_bytes"].get<std::uint64_t>() <= MAX_HASH_SIZE && compute_hashes) {
      hash = _hash_file(path);
      skipped = false;
    }
    info["hash"] = hash ? json(*hash) : json(nullptr);
    info["hash_skipped"] = skipped;
    info["status"] = _baseline_status(baseline, path, hash);
    results.push_back(std::move(info));
  }
  return results;
}

json CheckFileIntegrityTool::_scan_dir(const std::string& directory, double cutoff) {
  return _scan_dirs({directory}, cutoff);
}

json CheckFileIntegrityTool::_scan_dirs(const std::vector<std::string>& directories,
                                        double cutoff) {
  for (const std::string& directory : directories)
    if (directory.find('\0') != std::string::npos)
      return json::array({json{{"error", "scan_directory: embedded null character in path"}}});
  struct Found {
    std::string path;
    std::string modified_at;
    std::uint64_t size;
  };
  std::vector<Found> found;
  walk::WalkOptions options;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> walked;  // (device, inode) of starts
  for (const std::string& directory : directories) {
    if (found.size() >= SCAN_STOP) break;
    if (directories.size() > 1) {
      std::error_code ec;
      walk::Dir start = walk::Dir::open(directory, true, ec);
      auto st = start.valid() ? start.status(ec) : std::nullopt;
      if (!st) continue;
      const std::pair<std::uint64_t, std::uint64_t> id{st->dev, st->ino};
      if (std::find(walked.begin(), walked.end(), id) != walked.end()) continue;
      walked.push_back(id);
    }
    (void)walk::walk_tree(
        directory, options,
        [&](const std::string& dir_path, const walk::Dir& dir, std::vector<walk::Entry>& entries) {
          std::erase_if(entries, [](const walk::Entry& e) {
            return e.kind == walk::Kind::directory &&
                   (e.name == "WinSxS" || e.name == "SoftwareDistribution");
          });
          std::error_code ec;
          for (const walk::Entry& e : entries) {
            if (e.kind == walk::Kind::directory) continue;
            // The time and size are those of what a link points to; a link to a folder is a
            // folder (not entered, not listed).
            auto st = dir.stat(e.name, true, ec);
            if (!st || st->kind == walk::Kind::directory) continue;
            if (st->mtime >= cutoff)
              found.push_back({walk::join(dir_path, e.name), local_time_text(st->mtime), st->size});
          }
          return found.size() >= SCAN_STOP ? walk::Next::stop : walk::Next::descend;
        });
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.modified_at > b.modified_at; });
  json out = json::array();
  for (std::size_t i = 0; i < found.size() && i < SCAN_KEEP; ++i) {
    json e = json::object();
    e["path"] = found[i].path;
    e["modified_at"] = found[i].modified_at;
    e["size_bytes"] = found[i].size;
    out.push_back(std::move(e));
  }
  return out;
}

json CheckFileIntegrityTool::_summary(json results, bool compute_hashes, bool baseline_used,
                                      json recent) {
  int tampered = 0, missing = 0, errors = 0;
  for (const json& r : results) {
    const std::string s = r["status"].get<std::string>();
    tampered += s == "TAMPERED";
    missing += s == "missing";
    errors += s == "error";
  }
  json out = json::object();
  out["files_checked"] = results.size();
  out["tampered_count"] = tampered;
  out["missing_count"] = missing;
  out["error_count"] = errors;
  out["hashes_computed"] = compute_hashes;
  out["baseline_used"] = baseline_used;
  out["results"] = std::move(results);
  out["recently_modified"] = std::move(recent);
  return out;
}

boost::asio::awaitable<json> CheckFileIntegrityTool::on_linux(ToolContext ctx, json params) {
  const Host& host = ctx.host;
  IntegrityRequest r = integrity_request(params, Os::linux);
  const double cutoff = host.clock->now_seconds() - r.hours * 3600.0;
  auto linux_job = [&host, r = std::move(r), cutoff] {
    return _execute_linux(host, r.defaulted ? _linux_targets(host) : r.paths, r.compute_hashes,
                          r.baseline, r.scan_directory, cutoff);
  };
  co_return co_await run_blocking(std::move(linux_job));
}

boost::asio::awaitable<json> CheckFileIntegrityTool::execute(ToolContext ctx, json params) {
  const Host& host = ctx.host;
  IntegrityRequest r = integrity_request(params, host.os());
  auto files_job = [paths = std::move(r.paths), compute_hashes = r.compute_hashes,
                    baseline = r.baseline] { return _scan_files(paths, compute_hashes, baseline); };
  json results = co_await run_blocking(std::move(files_job));
  json recent = nullptr;
  if (r.scan_directory) {
    const double cutoff = host.clock->now_seconds() - r.hours * 3600.0;
    auto dir_job = [dir = *r.scan_directory, cutoff] { return _scan_dir(dir, cutoff); };
    recent = co_await run_blocking(std::move(dir_job));
  }
  co_return _summary(std::move(results), r.compute_hashes, !r.baseline.empty(), std::move(recent));
}

}  // namespace velarix::tools
