/*
 * Reads system files below the Host's root under a size cap and sorts each outcome into a state
 * that callers can branch on. Failures come back as values with a text, which error_entry can put
 * into a result beside the source it concerns. local_time_text stands apart and formats times.
 */
#include "velarix_agent/tools/support/system_files.hpp"

#include <ctime>
#include <system_error>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::tools::support {

SystemFile read_system_file(const Host& host, const std::string& path, std::size_t max_bytes) {
  SystemFile f;
  auto r = file::read_capped(host.in_root(path), max_bytes);
  switch (r.status) {
    case file::ReadResult::Status::ok:
      f.data = std::move(r.data);
      break;
    case file::ReadResult::Status::failed:
      // not_a_directory means that a parent in the path is a plain file, so the path cannot exist
      // either. A missing file carries no error text, which lets callers treat it as normal.
      if (r.error == std::errc::no_such_file_or_directory ||
          r.error == std::errc::not_a_directory) {
        f.state = SystemFile::State::missing;
      } else {
        f.state = file::is_permission_error(r.error) ? SystemFile::State::denied
                                                     : SystemFile::State::failed;
        // Linux paths may hold any bytes, so the path is converted before it joins a message; the
        // file's own data stays as read.
        f.error = text::utf8_replace(path) + ": " + file::error_text(r.error);
      }
      break;
    case file::ReadResult::Status::not_regular:
      f.state = SystemFile::State::failed;
      f.error = text::utf8_replace(path) + ": not a regular file";
      break;
    case file::ReadResult::Status::too_large:
      f.state = SystemFile::State::failed;
      f.error = text::utf8_replace(path) + ": larger than " + std::to_string(max_bytes) +
                " bytes, skipped";
      break;
  }
  return f;
}

json error_entry(const std::string& source, const std::string& error) {
  json e = json::object();
  e["source"] = text::utf8_replace(source);
  e["error"] = text::utf8_replace(error);
  return e;
}

std::string local_time_text(std::int64_t epoch_seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  // strftime returns 0 when the text does not fit in the 64 bytes and leaves the buffer
  // unspecified. Building the string from n makes that case "".
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace velarix::tools::support
