#pragma once
// What the Linux branches of the account, software and certificate tools share: a system
// file read below the Host's root with a cap, and local date texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "velarix_agent/json.hpp"

namespace velarix {
class Host;
}

namespace velarix::tools::support {

struct SystemFile {
  enum class State { ok, missing, denied, failed };
  State state = State::ok;
  std::string data;   // ok: the whole file
  std::string error;  // denied, failed: what went wrong, with the path
  bool ok() const { return state == State::ok; }
};

// The file at the absolute system path `path`, read as host.in_root(path), at most
// `max_bytes`. A missing file is `missing`; a permission refusal `denied`; a file over the
// cap, a folder, a FIFO or a device `failed` (never waited on).
SystemFile read_system_file(const Host& host, const std::string& path, std::size_t max_bytes);

// {"source": path, "error": text}
json error_entry(const std::string& source, const std::string& error);

// Seconds since the epoch as local time in the strftime `format`; "" when out of range.
std::string local_time_text(std::int64_t epoch_seconds, const char* format);

}  // namespace velarix::tools::support
