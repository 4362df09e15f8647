#include "velarix_agent/tools/quarantine_file/quarantine_file.hpp"

#include <ctime>

#include "velarix_agent/async.hpp"
#include "velarix_agent/log_text.hpp"
#include "velarix_agent/logging.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/file_paths.hpp"

namespace velarix::tools {

namespace {

// Same-second quarantines of files with the same name get a counter after the timestamp;
// beyond this many the request is refused.
constexpr int MAX_NAME_ATTEMPTS = 100;

json quarantine_failed(const std::string& error) { return json{{"error", error}, {"quarantined", false}}; }

bool is_windows(const Host& host) { return host.os() == Os::windows; }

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

// The store name: prefix + "_" + the safe name + ".quarantined", shortened when it and its
// ".meta" twin would not fit the file system's name limit. The extensions are kept (".pdf",
// ".tar.gz", ".pdf.exe") and the stem is cut at a character boundary; the full name stays in
// the side file.
std::string quarantine_name(const std::string& prefix, const std::string& safe,
                            std::size_t name_max) {
  const std::string tail = ".quarantined";
  const std::size_t fixed = prefix.size() + 1 + tail.size() + std::string_view(".meta").size();
  if (fixed + safe.size() <= name_max) return prefix + "_" + safe + tail;
  const std::size_t room = name_max > fixed ? name_max - fixed : 0;
  // At most two extensions, each short, and together no more than half the room.
  std::size_t ext = safe.size();
  for (int i = 0; i < 2; ++i) {
    const std::size_t dot = ext == 0 ? std::string::npos : safe.rfind('.', ext - 1);
    if (dot == std::string::npos || dot == 0 || ext - dot > 16 || safe.size() - dot > room / 2)
      break;
    ext = dot;
  }
  std::size_t stem = std::min(ext, room - (safe.size() - ext));
  // Back to the start of a character (never inside a UTF-8 sequence).
  while (stem > 0 && (static_cast<unsigned char>(safe[stem]) & 0xC0) == 0x80) --stem;
  return prefix + "_" + safe.substr(0, stem) + safe.substr(ext) + tail;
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
    every_system<&QuarantineFileTool::execute>(),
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
  if (host.os() == Os::windows) {
    // Without ProgramData the folder would be relative to the service's working folder;
    // the usual location stands in.
    const std::string base = host.env("ProgramData").value_or("C:\\ProgramData");
    return base + "\\Velarix\\quarantine";
  }
  if (host.os() == Os::darwin) {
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
  // A name's bytes that are not UTF-8 arrive as the escapes the agent's results use.
  const std::optional<std::string> native = text::fs_encode(path);
  if (!native) return quarantine_failed("File not found: " + path);

  // The folder holding the file is opened once, no link on the way followed blindly; every
  // later step (checks, move, comparison, undo, removal) names the file inside that folder,
  // so a folder swapped for a link meanwhile cannot send the move anywhere else.
  std::error_code ec;
  walk::AnchoredPath at = walk::open_anchored(*native, ec);
  if (ec) return quarantine_failed("File not found: " + path);
  const walk::Dir& from = at.parent;
  auto target = from.stat(at.name, true, ec);
  if (!target) return quarantine_failed("File not found: " + path);
  if (target->kind != walk::Kind::file) return quarantine_failed("Path is not a file: " + path);
  // A link is not quarantined in place of what it points to: moving it would take away the
  // link and leave the file it names in use.
  auto own = from.stat(at.name, false, ec);
  if (!own || own->kind != walk::Kind::file) return quarantine_failed("Path is not a file: " + path);

  // The open file pins what was checked: its identity is compared after the move, and a
  // copy across volumes reads from it.
  file::Descriptor source = from.open_file(at.name, ec);
  if (!source.valid()) {
    if (file::is_permission_error(ec)) return quarantine_failed("File is locked or in use: " + path);
    return quarantine_failed("Cannot access file: " + file::error_text(ec));
  }
  auto checked = file::status(source, ec);
  if (!checked) return quarantine_failed("Cannot access file: " + file::error_text(ec));
  if (checked->type != file::FileStatus::Type::regular) return quarantine_failed("Path is not a file: " + path);
  // A link that another user planted on the path does not let that user point the agent at a
  // file they do not own (root's links, and the file owner's own, are followed).
  for (std::uint32_t owner : at.link_owners) {
    if (checked->uid && owner != *checked->uid)
      return quarantine_failed("Cannot access file: " + path +
                               " passes through a link owned by another user (uid " +
                               std::to_string(owner) + ")");
  }

  if (auto dir_ec = file::create_directories(store)) {
    if (file::is_permission_error(dir_ec))
      return quarantine_failed("Cannot create quarantine dir: " + store + " (permission denied)");
    throw std::system_error(dir_ec, store);
  }
  walk::Dir to = walk::Dir::open(store, true, ec);
  if (ec) {
    if (file::is_permission_error(ec))
      return quarantine_failed("Cannot create quarantine dir: " + store + " (permission denied)");
    throw std::system_error(ec, store);
  }

  const std::string stamp = format_tm(local_tm(host.clock->now()), "%Y%m%d_%H%M%S");
  const std::string safe = paths::safe_name(paths::base_name(path, is_windows(host)));
  const std::uint64_t size = checked->size;
  // The side file names where the file really was, links resolved (its bytes as they are).
  const std::string came_from = at.real_location.empty() ? path : at.real_location;

  try {
    // Across volumes the copy is made first, with no name, so that a failure or an agent ended
    // during the copy leaves nothing in the store (not even a side file).
    bool cross_volume = false;
    bool copy_tried = false;
    file::Descriptor unnamed;
    for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS; ++attempt) {
      if (cross_volume && !copy_tried) {
        copy_tried = true;
        unnamed = to.copy_unnamed(source, ec);
        if (!unnamed.valid() && ec != std::errc::function_not_supported)
          return quarantine_failed(move_error(ec, path));
      }
      const std::string prefix = attempt == 1 ? stamp : stamp + "-" + std::to_string(attempt);
      const std::string name = quarantine_name(prefix, safe, to.name_max());
      const std::string meta_name = name + ".meta";
      const std::string qpath = join_path(host, store, text::fs_decode(name));
      // The side file's name is taken first, exclusively: an existing side file is never
      // overwritten, and a second request in the same second moves on to the next name.
      file::Descriptor meta = to.create_file(meta_name, 0666, ec);
      if (!meta.valid()) {
        if (ec == std::errc::file_exists) continue;
        return quarantine_failed(move_error(ec, path));
      }
      auto drop_meta = [&] {
        meta.reset();
        (void)to.unlink(meta_name);
      };

      bool copied = false;
      if (!cross_volume) {
        if (auto mv = from.rename_to(at.name, to, name)) {
          drop_meta();
          if (mv == std::errc::file_exists) continue;
          if (mv != std::errc::cross_device_link) return quarantine_failed(move_error(mv, path));
          // Another volume: the same name again, once the copy is made.
          cross_volume = true;
          --attempt;
          continue;
        }
      } else {
        // Copied from the checked file, flushed, before the source goes.
        const std::error_code cp =
            unnamed.valid() ? to.link_unnamed(unnamed, name) : to.copy_in(source, name);
        if (cp) {
          drop_meta();
          if (cp == std::errc::file_exists) continue;
          return quarantine_failed(move_error(cp, path));
        }
        copied = true;
      }

      auto undo = [&] {
        drop_meta();
        if (copied)
          (void)to.unlink(name);
        else
          (void)to.rename_to(name, from, at.name);
      };
      // The file moved must be the file checked: a name swapped meanwhile is put back.
      auto moved = copied ? from.stat(at.name, false, ec) : to.stat(name, false, ec);
      if (!moved || moved->dev != checked->dev || moved->ino != checked->ino) {
        undo();
        return quarantine_failed("OS error moving file: " + path + " changed while it was quarantined");
      }

      long micros = 0;
      const std::tm now = local_tm(host.clock->now(), &micros);
      std::string when = format_tm(now, "%Y-%m-%dT%H:%M:%S");
      if (micros) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", micros);
        when += frac;
      }
      const std::string lines = _side_file(host, came_from, when, size);
      std::error_code wec = file::write_all(meta.get(), lines);
      if (!wec) wec = file::sync(meta);
      if (!wec) wec = meta.close();
      if (wec) {
        // Without its side file the quarantined file could not be told apart: put it back.
        undo();
        return quarantine_failed(move_error(wec, path));
      }
      if (copied) {
        // The source goes only while its name still holds the file that was copied.
        auto still = from.stat(at.name, false, ec);
        std::error_code rm;
        if (!still || still->dev != checked->dev || still->ino != checked->ino)
          rm = std::make_error_code(std::errc::no_such_file_or_directory);
        else
          rm = from.unlink(at.name);
        if (rm) {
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
