#include "velarix_agent/tools/quarantine_file/quarantine_file.hpp"

#include <ctime>

#include "velarix_agent/async.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/tools/file_paths.hpp"

namespace velarix::tools {

namespace {

// Same-second quarantines of files with the same name get a counter after the timestamp;
// beyond this many the request is refused.
constexpr int MAX_NAME_ATTEMPTS = 100;

json quarantine_failed(const std::string& error) { return json{{"error", error}, {"quarantined", false}}; }

bool is_windows(const Host& host) { return host.os_name == "Windows"; }

std::string join_path(const Host& host, const std::string& dir, const std::string& name) {
  const char sep = is_windows(host) ? '\\' : '/';
  if (!dir.empty() && dir.back() == sep) return dir + name;
  return dir + sep + name;
}

std::tm local_tm(std::chrono::system_clock::time_point t, long* micros = nullptr) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long rest = static_cast<long>(us % 1000000);
  if (rest < 0) {
    rest += 1000000;
    --secs;
  }
  if (micros) *micros = rest;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// A side-file value on one line: a CR or LF in a file name would start a line of its own,
// so they are written as \r and \n, and (where a backslash can be part of a name) a
// backslash as \\. Windows names cannot hold any of these, so Windows values stay as they are.
std::string side_value(const Host& host, const std::string& v) {
  const bool escape_backslash = !is_windows(host);
  if (v.find_first_of(escape_backslash ? "\r\n\\" : "\r\n") == std::string::npos) return v;
  std::string out;
  for (char c : v) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\' && escape_backslash)
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

std::string move_error(const std::error_code& ec, const std::string& path) {
  if (file::is_permission_error(ec))
    return "Permission denied. Cannot move " + path + ". Try running as administrator.";
  return "OS error moving file: " + file::error_text(ec);
}

bool same_file(const file::FileStatus& a, const file::FileStatus& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

}  // namespace

const ToolDeclaration QUARANTINE_FILE_TOOL{
    "quarantine_file",
    "Move a suspicious file to quarantine. The file is moved to a quarantine directory and "
    "renamed to prevent accidental execution. The original path is recorded. Always confirm "
    "with the user before quarantining files.",
    R"({"type": "object",
        "properties": {
          "file_path": {"type": "string", "description": "Full path to the file to quarantine."}},
        "required": ["file_path"]})",
    make_tool<QuarantineFileTool>,
};

boost::asio::awaitable<json> QuarantineFileTool::execute(ToolContext ctx, json params) {
  // The checks and the move are file work (a move across volumes copies the whole file):
  // they run on the worker pool so that the loop keeps its heartbeats.
  auto job = [&host = ctx.host, p = std::move(params)] {
    return _quarantine(host, p, _store_dir(host));
  };
  co_return co_await run_blocking(std::move(job));
}

std::string QuarantineFileTool::_store_dir(const Host& host) {
  if (host.os_name == "Windows") {
    // Without ProgramData the folder would be relative to the service's working folder;
    // the usual location stands in.
    const std::string base = host.env("ProgramData").value_or("C:\\ProgramData");
    return base + "\\Velarix\\quarantine";
  }
  if (host.os_name == "Darwin") {
    if (host.euid() == 0) return "/Library/Application Support/Velarix/quarantine";
    return (host.home() / "Library/Application Support/Velarix/quarantine").string();
  }
  return "/var/lib/velarix/quarantine";
}

std::string QuarantineFileTool::_expand_path(const Host& host, const std::string& path) {
  const bool windows = is_windows(host);
  const std::string normalized = paths::normalize(path, windows);
  return paths::expand_user(paths::expand_vars(normalized, host, windows), host, windows);
}

std::string QuarantineFileTool::_side_file(const Host& host, const std::string& original_path,
                                           const std::string& quarantined_at,
                                           std::uint64_t size) {
  const char* eol = is_windows(host) ? "\r\n" : "\n";
  std::string hostname;
  try {
    hostname = host.facility->os_info().node;
  } catch (const std::exception&) {
  }
  std::string out;
  out += "original_path=" + side_value(host, original_path) + eol;
  out += "quarantined_at=" + quarantined_at + eol;
  out += "size_bytes=" + std::to_string(size) + eol;
  out += "hostname=" + side_value(host, hostname) + eol;
  return out;
}

json QuarantineFileTool::_quarantine(const Host& host, const json& params,
                                     const std::string& store) {
  const json* given = find_param(params, "file_path");
  if (!given || given->is_null()) return quarantine_failed("file_path is required");
  if (!given->is_string())
    throw ParameterError("parameter 'file_path' must be a string, not " + json_type_name(*given));
  const std::string requested = given->get<std::string>();
  if (requested.empty()) return quarantine_failed("file_path is required");
  if (contains_nul(requested)) return quarantine_failed("Path contains a NUL character");

  const std::string path = _expand_path(host, requested);
  std::error_code ec;
  auto target = file::status(path, true, ec);
  if (!target) return quarantine_failed("File not found: " + path);
  if (target->type != file::FileStatus::Type::regular) return quarantine_failed("Path is not a file: " + path);
  // A link is not quarantined in place of what it points to: moving it would take away the
  // link and leave the file it names in use.
  auto own = file::status(path, false, ec);
  if (!own || own->type != file::FileStatus::Type::regular)
    return quarantine_failed("Path is not a file: " + path);

  // The open file pins what was checked: its identity is compared after the move, and a
  // copy across volumes reads from it.
  file::Descriptor source = file::open_read(path, false, ec);
  if (!source.valid()) {
    if (file::is_permission_error(ec)) return quarantine_failed("File is locked or in use: " + path);
    return quarantine_failed("Cannot access file: " + file::error_text(ec));
  }
  auto checked = file::status(source, ec);
  if (!checked) return quarantine_failed("Cannot access file: " + file::error_text(ec));
  if (checked->type != file::FileStatus::Type::regular) return quarantine_failed("Path is not a file: " + path);

  if (auto dir_ec = file::create_directories(store)) {
    if (file::is_permission_error(dir_ec))
      return quarantine_failed("Cannot create quarantine dir: " + store + " (permission denied)");
    throw std::system_error(dir_ec, store);
  }

  const std::string stamp = format_tm(local_tm(host.clock->now()), "%Y%m%d_%H%M%S");
  const std::string safe = paths::safe_name(paths::base_name(path, is_windows(host)));
  const std::uint64_t size = checked->size;

  try {
    for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS; ++attempt) {
      const std::string name = (attempt == 1 ? stamp : stamp + "-" + std::to_string(attempt)) +
                               "_" + safe + ".quarantined";
      const std::string qpath = join_path(host, store, name);
      const std::string meta_path = qpath + ".meta";
      // The side file's name is taken first, exclusively: an existing side file is never
      // overwritten, and a second request in the same second moves on to the next name.
      file::Descriptor meta = file::create_exclusive(meta_path, 0666, ec);
      if (!meta.valid()) {
        if (ec == std::errc::file_exists) continue;
        return quarantine_failed(move_error(ec, path));
      }
      auto drop_meta = [&] {
        meta.reset();
        (void)file::remove_file(meta_path);
      };

      bool copied = false;
      if (auto mv = file::rename_no_replace(path, qpath)) {
        if (mv == std::errc::file_exists) {
          drop_meta();
          continue;
        }
        if (mv != std::errc::cross_device_link) {
          drop_meta();
          return quarantine_failed(move_error(mv, path));
        }
        // Another volume: copy from the checked file, flushed, before the source goes.
        if (auto cp = file::copy_to_new(source, qpath)) {
          drop_meta();
          if (cp == std::errc::file_exists) continue;
          return quarantine_failed(move_error(cp, path));
        }
        copied = true;
      }

      auto undo = [&] {
        drop_meta();
        if (copied)
          (void)file::remove_file(qpath);
        else
          (void)file::rename_no_replace(qpath, path);
      };
      // The file moved must be the file checked: a name swapped meanwhile is put back.
      auto moved = file::status(copied ? path : qpath, false, ec);
      if (!moved || !same_file(*moved, *checked)) {
        undo();
        return quarantine_failed("OS error moving file: " + path + " changed while it was quarantined");
      }

      long micros = 0;
      const std::tm now = local_tm(host.clock->now(), &micros);
      std::string at = format_tm(now, "%Y-%m-%dT%H:%M:%S");
      if (micros) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", micros);
        at += frac;
      }
      const std::string lines = _side_file(host, path, at, size);
      std::error_code wec = file::write_all(meta.get(), lines);
      if (!wec) wec = file::sync(meta);
      if (!wec) wec = meta.close();
      if (wec) {
        // Without its side file the quarantined file could not be told apart: put it back.
        undo();
        return quarantine_failed(move_error(wec, path));
      }
      if (copied) {
        if (auto rm = file::remove_file(path)) {
          undo();
          return quarantine_failed(move_error(rm, path));
        }
      }
      log::info("File quarantined: {} -> {}", log_safe(path), log_safe(qpath));
      json r = json::object();
      r["quarantined"] = true;
      r["original_path"] = path;
      r["quarantine_path"] = qpath;
      r["file_size_kb"] = round_to(static_cast<double>(size) / 1024.0, 2);
      return r;
    }
    return quarantine_failed("OS error moving file: no free quarantine name for " + safe + " at " + stamp);
  } catch (const std::exception& e) {
    log::error("Quarantine failed: {}", log_safe(e.what()));
    return json{{"error", e.what()}, {"quarantined", false}};
  }
}

}  // namespace velarix::tools
