// check_usb_devices on Linux: the devices present now from sysfs (/sys/bus/usb/devices), the
// history from the kernel's messages ("New USB device found" and the strings that follow it)
// in the kernel log files, or from journalctl where the journal is the system's log.
//
// Device strings come from the devices themselves: they are decoded with replacement, and an
// attribute that is not a regular file (a FIFO in a recorded tree) or is too large is not
// read. Nothing here writes to the system.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <map>
#include <system_error>
#include <tuple>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/check_usb_devices/check_usb_devices.hpp"

namespace velarix::tools {

namespace {

constexpr const char* USB_SYSFS_DEVICES = "/sys/bus/usb/devices";
constexpr const char* USB_LOG_FOLDER = "/var/log";

// A device's kernel name: bus, "-", port path ("1-1.2"); root hubs ("usb1") and interfaces
// ("1-1:1.0") are not devices of their own here.
bool usb_device_name(std::string_view name) {
  // At least one character is needed on each side of the dash, so "-1" and "1-" are refused.
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A dot counts only after the dash, and a second dash fails: "1-1.2" passes, "1.1-2" and
    // "1-1-2" do not.
    if (!(c >= '0' && c <= '9') && !(i == dash) && !(i > dash && c == '.')) return false;
  }
  return true;
}

// Turns a name into numbers for sorting: "1-10.2" becomes {1, 10, 2}. Compared this way "1-2"
// comes before "1-10", which plain text order would reverse.
std::vector<long> usb_port_numbers(std::string_view name) {
  std::vector<long> out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find_first_of("-.", i);
    if (j == std::string_view::npos) j = name.size();
    long v = 0;
    // The value stays 0 when a piece is empty or too large for a long, so the result still has one
    // number per piece.
    std::from_chars(name.data() + i, name.data() + j, v);
    out.push_back(v);
    i = j + 1;
  }
  return out;
}

// Trimming removes the newline that ends a sysfs attribute, without which comparisons such as ==
// "08" would fail.
std::string usb_attribute_text(std::string_view raw) {
  return text::utf8_replace(text::trim_ascii(raw));
}

// Looks at the first four characters only; more may follow, as the comma does in "0781,
// idProduct=5567".
bool usb_hex4(std::string_view s) {
  if (s.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The four hex digits after `key` ("idVendor=") in `body`, or "".
std::string usb_hex_after(std::string_view body, std::string_view key) {
  const auto at = body.find(key);
  if (at == std::string_view::npos) return "";
  const auto value = body.substr(at + key.size());
  // Lower case makes ids from different log lines equal as text, which the folding in records()
  // relies on.
  return usb_hex4(value) ? text::to_lower(value.substr(0, 4)) : std::string();
}

// "vvvv:pppp" as lsusb shows it; "" when neither id is known.
std::string usb_ids_of(const std::string& vendor, const std::string& product) {
  // With just one id known the colon stays, as in "0781:".
  return vendor.empty() && product.empty() ? std::string() : vendor + ":" + product;
}

// Used twice: to accept rotated names such as "syslog.2.gz" as part of a family, and later to pass
// over those files with a note.
bool usb_compressed_name(const std::string& name) {
  for (const char* ext : {".gz", ".xz", ".bz2", ".zst", ".lz4"})
    if (name.ends_with(ext)) return true;
  return false;
}

}  // namespace

json CheckUsbDevicesTool::_sysfs_record(const SysfsDevice& d) {
  const std::string ids = usb_ids_of(d.vendor_id, d.product_id);
  // The name must have passed usb_device_name, as those from _read_sysfs have; without a dash the
  // range given to from_chars would run past the text. "1-1.2" gives bus 1 and port "1.2".
  const auto dash = d.name.find('-');
  long bus = 0;
  std::from_chars(d.name.data(), d.name.data() + dash, bus);
  json r = json::object();
  // The name falls back to the ids, such as "0781:5567", and then to "Unknown".
  r["name"] = !d.product.empty() ? d.product : !ids.empty() ? ids : std::string("Unknown");
  r["class"] = d.storage ? "Storage" : "USB";
  r["status"] = "OK";
  r["instance_id"] = ids;
  r["manufacturer"] = d.manufacturer.empty() ? d.vendor_id : d.manufacturer;
  r["serial"] = d.serial;
  r["speed"] = d.speed.empty() ? std::string() : d.speed + " Mb/s";
  r["currently_connected"] = true;
  r["bus"] = static_cast<std::int64_t>(bus);
  r["port"] = d.name.substr(dash + 1);
  return r;
}

std::vector<CheckUsbDevicesTool::SysfsDevice> CheckUsbDevicesTool::_read_sysfs(
    const Host& host, std::vector<std::string>& notes) {
  const std::string shown = USB_SYSFS_DEVICES;
  const std::string folder = walk::path_text(host.in_root(USB_SYSFS_DEVICES));
  std::error_code ec;
  walk::Dir dir = walk::Dir::open(folder, true, ec);
  // Tested ahead of the general error check, because a missing folder is reported as a note and an
  // empty list, while other errors throw and become the caller's error entry.
  if (ec == std::errc::no_such_file_or_directory) {
    notes.push_back(shown + ": missing, no USB bus on this machine");
    return {};
  }
  if (ec) throw std::system_error(ec, shown);
  std::vector<walk::Entry> entries = dir.list(ec);
  if (ec) throw std::system_error(ec, shown);

  // An attribute's text; "" when the device has none, a note when it cannot be read.
  auto read_attribute = [&](const std::string& device, const char* attr) -> std::string {
    const std::string rel = device + "/" + attr;
    const file::ReadResult r = file::read_capped(walk::join(folder, rel), MAX_ATTRIBUTE_BYTES);
    switch (r.status) {
      case file::ReadResult::Status::ok:
        return usb_attribute_text(r.data);
      case file::ReadResult::Status::not_regular:
        notes.push_back(shown + "/" + rel + ": not a regular file, not read");
        break;
      case file::ReadResult::Status::too_large:
        notes.push_back(shown + "/" + rel + ": larger than " + std::to_string(MAX_ATTRIBUTE_BYTES) +
                        " bytes, not read");
        break;
      case file::ReadResult::Status::failed:
        // Devices need not have every attribute, a serial for instance, so a missing file simply
        // reads as empty text and adds no note.
        if (r.error != std::errc::no_such_file_or_directory)
          notes.push_back(shown + "/" + rel + ": " + file::error_text(r.error));
        break;
    }
    return "";
  };

  std::vector<SysfsDevice> devices;
  // The listing may name an interface before or after its device, so the parents are gathered here
  // and applied once all devices are known.
  std::vector<std::string> storage_parents;
  for (const walk::Entry& e : entries) {
    const auto colon = e.name.find(':');
    if (colon != std::string::npos) {
      // An interface "1-1:1.0": class 08 makes its device a mass-storage device.
      if (usb_device_name(std::string_view(e.name).substr(0, colon)) &&
          read_attribute(e.name, "bInterfaceClass") == "08")
        storage_parents.push_back(e.name.substr(0, colon));
      continue;
    }
    if (!usb_device_name(e.name)) continue;
    // Entries are links into /sys/devices; one that leads nowhere (or round in a loop) is
    // told and passed over.
    std::error_code sec;
    auto st = file::status(walk::join(folder, e.name), true, sec);
    if (!st) {
      notes.push_back(shown + "/" + e.name + ": " + file::error_text(sec));
      continue;
    }
    if (st->type != file::FileStatus::Type::directory) continue;
    SysfsDevice d;
    d.name = e.name;
    d.vendor_id = read_attribute(e.name, "idVendor");
    d.product_id = read_attribute(e.name, "idProduct");
    d.manufacturer = read_attribute(e.name, "manufacturer");
    d.product = read_attribute(e.name, "product");
    d.serial = read_attribute(e.name, "serial");
    d.speed = read_attribute(e.name, "speed");
    // A device can state the class itself; if it doesn't, its interfaces can still mark it as
    // storage after the loop.
    d.storage = read_attribute(e.name, "bDeviceClass") == "08";
    devices.push_back(std::move(d));
  }
  for (SysfsDevice& d : devices)
    if (std::find(storage_parents.begin(), storage_parents.end(), d.name) != storage_parents.end())
      d.storage = true;
  std::sort(devices.begin(), devices.end(), [](const SysfsDevice& a, const SysfsDevice& b) {
    return usb_port_numbers(a.name) < usb_port_numbers(b.name);
  });
  return devices;
}

// Finds the newest connection on a port, or null when no "New USB device found" line has been
// taken in for it. The pointer goes into events_, so it must not be kept across a push_back.
CheckUsbDevicesTool::KernelUsbLog::Event* CheckUsbDevicesTool::KernelUsbLog::event_of(
    std::string_view device) {
  for (auto& [name, index] : latest_)
    if (name == device) return &events_[index];
  return nullptr;
}

// Lines must arrive in time order: a "New USB device found" line opens an event, and the strings
// and storage marks after it go to the latest event of the same port. Lines of any other shape are
// ignored.
void CheckUsbDevicesTool::KernelUsbLog::add_line(std::string_view line) {
  // A cheap test that spares most log lines the parsing; both accepted forms, "usb " and
  // "usb-storage ", contain this text.
  if (line.find("usb") == std::string_view::npos) return;
  // "<time> <host> kernel: [ 12.345678] usb 1-1: ..." (syslog, the traditional or the
  // RFC 3339 time) or "<time> <host> kernel: usb 1-1: ..." (journalctl -o short-iso).
  const auto k = line.find(" kernel: ");
  if (k == std::string_view::npos) return;
  std::string_view prefix = text::trim_ascii(line.substr(0, k));
  // The last word before " kernel: " is the host name and is cut off: "Jun 24 14:36:25 box" leaves
  // "Jun 24 14:36:25". A prefix of one word is taken whole as the time.
  const auto host_at = prefix.rfind(' ');
  const std::string_view time =
      host_at == std::string_view::npos ? prefix : text::trim_ascii(prefix.substr(0, host_at));
  // The 9 is the length of " kernel: " with both its spaces.
  std::string_view msg = line.substr(k + 9);
  if (msg.starts_with("[")) {
    const auto close = msg.find(']');
    if (close == std::string_view::npos) return;
    msg = text::trim_ascii(msg.substr(close + 1));
  }
  if (msg.starts_with("usb-storage ")) {
    // "usb-storage 1-1:1.0: USB Mass Storage device detected"
    const auto rest = msg.substr(12);
    // The first colon ends the port name, so "1-1:1.0: USB Mass Storage..." marks the event of
    // "1-1", not of its interface.
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos ||
        rest.find("USB Mass Storage device detected") == rest.npos)
      return;
    if (Event* e = event_of(rest.substr(0, colon))) e->storage = true;
    return;
  }
  if (!msg.starts_with("usb ")) return;
  const auto rest = msg.substr(4);
  // The separator is a colon with a space, so for "1-1:1.0: ..." the device is "1-1:1.0", which
  // the name check below then refuses.
  const auto sep = rest.find(": ");
  if (sep == std::string_view::npos) return;
  const std::string_view device = rest.substr(0, sep);
  if (!usb_device_name(device)) return;
  const std::string_view body = rest.substr(sep + 2);
  if (body.starts_with("New USB device found")) {
    // The limit is on connections found, not on lines; truncated() lets the caller report that
    // some were dropped.
    if (events_.size() >= MAX_LOG_EVENTS) {
      truncated_ = true;
      return;
    }
    Event e;
    e.time = text::utf8_replace(time);
    e.vendor_id = usb_hex_after(body, "idVendor=");
    e.product_id = usb_hex_after(body, "idProduct=");
    events_.push_back(std::move(e));
    const std::size_t index = events_.size() - 1;
    // A port used before is pointed at the new event. The older event stays in events_, so
    // whatever was plugged in there earlier still reaches the history.
    for (auto& [name, i] : latest_)
      if (name == device) {
        i = index;
        return;
      }
    latest_.emplace_back(std::string(device), index);
    return;
  }
  Event* e = event_of(device);
  // Strings whose "New USB device found" line was never read, perhaps because it was in an older
  // log, have no event to join and are dropped.
  if (!e) return;
  auto value = [&](std::string_view key) { return usb_attribute_text(body.substr(key.size())); };
  if (body.starts_with("Product: "))
    e->product = value("Product: ");
  else if (body.starts_with("Manufacturer: "))
    e->manufacturer = value("Manufacturer: ");
  else if (body.starts_with("SerialNumber: "))
    e->serial = value("SerialNumber: ");
}

void CheckUsbDevicesTool::KernelUsbLog::add_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto j = text.find('\n', i);
    // A last line without a newline is fed as well.
    if (j == std::string_view::npos) j = text.size();
    add_line(text.substr(i, j - i));
    i = j + 1;
  }
}

json CheckUsbDevicesTool::KernelUsbLog::records(const json& present) const {
  // One entry per device (ids and serial; the product too for devices without a serial),
  // in the order first seen, with the time it was last found.
  struct Folded {
    std::string key;
    Event event;
  };
  std::vector<Folded> folded;
  std::map<std::string, std::size_t> index;
  for (const Event& e : events_) {
    // The same stick plugged in twice gives the same key, say "0781:5567", its serial and an empty
    // last part, and so one entry. add_text splits at newlines, so its fields hold none and the
    // separator keeps the parts distinct.
    std::string key = e.vendor_id + ":" + e.product_id + "\n" + e.serial + "\n" +
                      (e.serial.empty() ? e.product : std::string());
    auto it = index.find(key);
    if (it == index.end()) {
      // Goes on rather than stopping, so devices already listed still get their later times and
      // strings once the cap is reached.
      if (folded.size() >= MAX_HISTORY_DEVICES) continue;
      // The map takes its copy of the key before the next line moves it away.
      index.emplace(key, folded.size());
      folded.push_back({std::move(key), e});
      continue;
    }
    Event& f = folded[it->second].event;
    // Events are in the order they were read, so overwriting leaves the latest time. This is why
    // the log files must be fed oldest first.
    f.time = e.time;
    f.storage = f.storage || e.storage;
    // A later connection that logged no product or manufacturer doesn't erase the one already
    // known.
    if (!e.product.empty()) f.product = e.product;
    if (!e.manufacturer.empty()) f.manufacturer = e.manufacturer;
  }
  json list = json::array();
  for (const Folded& fe : folded) {
    const Event& e = fe.event;
    bool connected = false;
    if (!e.serial.empty()) {
      // Only the first eight characters are looked for, anywhere in a present device's serial. A
      // device without a serial is never reported as connected here.
      const std::string head = text::first_chars(e.serial, 8);
      for (const auto& d : present) {
        // When listing the present devices failed, `present` holds an error object with no
        // "serial", and this lookup passes over it.
        auto serial = d.find("serial");
        if (serial != d.end() && serial->is_string() &&
            serial->get_ref<const std::string&>().find(head) != std::string::npos)
          connected = true;
      }
    }
    json r = json::object();
    r["name"] = !e.product.empty()        ? e.product
                : !e.manufacturer.empty() ? e.manufacturer
                                          : "Unknown";
    r["device_type"] = e.storage ? "Storage" : "USB";
    r["serial"] = e.serial;
    r["connect_time"] = e.time.empty() ? std::string("Unknown") : e.time;
    r["currently_connected"] = connected;
    r["instance_id"] = usb_ids_of(e.vendor_id, e.product_id);
    list.push_back(std::move(r));
  }
  return list;
}

// The first family with at least one matching name is returned alone, even if all its files are
// compressed; the later families are then not looked at.
std::vector<std::string> CheckUsbDevicesTool::_kernel_log_files(
    const std::vector<std::string>& names) {
  for (const std::string base : {"kern.log", "messages", "syslog"}) {
    // (group, order, name): rotated copies oldest first (dated ones by date, numbered ones
    // from the highest number), the live file last.
    std::vector<std::tuple<int, long long, std::string>> found;
    for (const std::string& n : names) {
      if (n == base) {
        found.emplace_back(2, 0, n);
        continue;
      }
      if (n.size() <= base.size() + 1 || !n.starts_with(base)) continue;
      const char sep = n[base.size()];
      if (sep != '.' && sep != '-') continue;
      std::string_view rest = std::string_view(n).substr(base.size() + 1);
      // "kern.log.2.gz" splits into the number "2" and the tail ".gz". A name like "kern.log.old"
      // has no digits here and is refused, as is a tail that isn't a known compression suffix.
      const auto digits = rest.find_first_not_of("0123456789");
      const std::string_view number = rest.substr(0, digits);
      // Twelve digits at most, so the number fits a long long and can be negated below.
      if (number.empty() || number.size() > 12) continue;
      const std::string_view tail = digits == std::string_view::npos ? "" : rest.substr(digits);
      if (!tail.empty() && !usb_compressed_name(std::string(tail))) continue;
      long long v = 0;
      std::from_chars(number.data(), number.data() + number.size(), v);
      if (sep == '-')
        found.emplace_back(0, v, n);
      else
        found.emplace_back(1, -v, n);
    }
    if (found.empty()) continue;
    // For example "kern.log.2.gz" is (1, -2), "kern.log.1" is (1, -1) and "kern.log" is (2, 0),
    // which sorts them in exactly that order. Dated copies are in group 0 and come before all of
    // these.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::get<2>(f));
    return out;
  }
  return {};
}

namespace {

// Feeds one log file to the history, line by line, without holding it whole.
void usb_read_log_file(const std::string& path, const std::string& shown,
                       CheckUsbDevicesTool::KernelUsbLog& log, std::vector<std::string>& notes) {
  std::error_code ec;
  file::Descriptor fd = file::open_read(path, true, ec);
  if (!fd.valid()) {
    notes.push_back(shown + ": " + file::error_text(ec));
    return;
  }
  // The type and size are asked of the open descriptor, not the path, so they describe the very
  // file that is read even if the log is rotated meanwhile.
  auto st = file::status(fd, ec);
  if (!st || st->type != file::FileStatus::Type::regular) {
    notes.push_back(shown + ": not a regular file, not read");
    return;
  }
  if (st->size > CheckUsbDevicesTool::MAX_LOG_BYTES) {
    notes.push_back(shown + ": larger than " + std::to_string(CheckUsbDevicesTool::MAX_LOG_BYTES) +
                    " bytes, not read");
    return;
  }
  std::string buf(std::size_t(1) << 20, '\0');
  // Holds the unfinished line at the end of a chunk. With the chunks "ab\ncd" and "ef\n", "ab" is
  // fed first and "cd" kept, then "cdef" is fed whole.
  std::string carry;
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = file::read_some(fd, buf.data(), buf.size(), ec);
    // Events from the chunks already fed stay in the history; only the rest of this file is lost.
    if (ec) {
      notes.push_back(shown + ": " + file::error_text(ec));
      return;
    }
    if (n == 0) break;
    total += n;
    // The size was checked before reading, but a live log can grow meanwhile, so the bytes
    // actually read are counted too.
    if (total > CheckUsbDevicesTool::MAX_LOG_BYTES) {
      notes.push_back(shown + ": grew past " + std::to_string(CheckUsbDevicesTool::MAX_LOG_BYTES) +
                      " bytes while read, the rest not read");
      break;
    }
    std::string_view chunk(buf.data(), n);
    const auto last = chunk.rfind('\n');
    if (last == std::string_view::npos) {
      carry.append(chunk);
      continue;
    }
    carry.append(chunk.substr(0, last));
    log.add_text(carry);
    carry.assign(chunk.substr(last + 1));
  }
  // Feeds the last line when the file doesn't end in a newline.
  log.add_text(carry);
}

// A path that is missing or can't be examined counts as no folder.
bool usb_is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = file::status(path, true, ec);
  return st && st->type == file::FileStatus::Type::directory;
}

}  // namespace

// Present devices and history fail separately: an exception in one puts an error entry in its own
// list and the other is still reported. Lesser problems are gathered in `notes`. The present
// devices come first because the history is matched against them.
json CheckUsbDevicesTool::_collect_linux(const Host& host, bool include_history) {
  std::vector<std::string> notes;
  json present = json::array();
  try {
    for (const SysfsDevice& d : _read_sysfs(host, notes)) present.push_back(_sysfs_record(d));
  } catch (const std::exception& e) {
    present =
        json::array({json{{"error", "Failed to list current devices: " + net::error_text(e)}}});
  }

  json history = json::array();
  if (include_history) {
    try {
      // One log object serves all files, so a device found at the end of a rotated copy still
      // receives its strings from the start of the next file.
      KernelUsbLog log;
      const std::string folder = walk::path_text(host.in_root(USB_LOG_FOLDER));
      std::error_code ec;
      std::vector<walk::Entry> entries;
      walk::Dir dir = walk::Dir::open(folder, true, ec);
      // If the folder can't be opened or listed, no names result and the journal is tried below.
      if (!ec) entries = dir.list(ec);
      std::vector<std::string> names;
      for (const walk::Entry& e : entries) names.push_back(e.name);
      const std::vector<std::string> files = _kernel_log_files(names);
      for (const std::string& name : files) {
        const std::string shown = std::string(USB_LOG_FOLDER) + "/" + name;
        if (usb_compressed_name(name)) {
          notes.push_back(shown + ": compressed, not read");
          continue;
        }
        usb_read_log_file(walk::join(folder, name), shown, log, notes);
      }
      // Tests the files found, not those read: if the family holds compressed copies only, the
      // journal is not asked.
      if (files.empty()) {
        // No log files: where the journal keeps the system's log, ask it for the kernel's
        // messages about USB devices (every boot it holds).
        if (usb_is_folder(host.in_root("/var/log/journal")) ||
            usb_is_folder(host.in_root("/run/log/journal"))) {
          std::vector<std::string> argv = {
              host.program("journalctl"), "--no-pager",        "--quiet",
              "--output=short-iso",       "_TRANSPORT=kernel", "_KERNEL_SUBSYSTEM=usb"};
          // Under another root the journal has to come from the same tree as the files read above,
          // not from the running system.
          if (!host.fs_root.empty() && host.fs_root != "/")
            argv.push_back("--root=" + host.fs_root);
          RunOptions o;
          o.timeout = std::chrono::seconds(20);
          o.creation_flags = NO_WINDOW(host);
          o.max_output_bytes = std::size_t(64) << 20;
          const RunResult run = host.runner->run(argv, o);
          // A failing journalctl leaves a note and an empty history, not an error entry.
          if (run.exit_code != 0)
            notes.push_back("journalctl exited with status " + std::to_string(run.exit_code) +
                            ": " + text::strip(text::utf8_replace(run.stderr_bytes)));
          else
            log.add_text(text::utf8_replace(run.stdout_bytes));
        } else {
          notes.push_back(std::string(USB_LOG_FOLDER) +
                          ": no kernel log (kern.log, messages, syslog) and no journal");
        }
      }
      if (log.truncated())
        notes.push_back("more than " + std::to_string(MAX_LOG_EVENTS) +
                        " USB device messages in the logs; the later ones are not read");
      history = log.records(present);
      // records() doesn't say whether it left devices out, so a history of exactly 1000 gets the
      // note too.
      if (history.size() >= MAX_HISTORY_DEVICES)
        notes.push_back("the history lists the first " + std::to_string(MAX_HISTORY_DEVICES) +
                        " devices found in the logs");
    } catch (const std::exception& e) {
      history = json::array({json{{"error", "Failed to read USB history: " + net::error_text(e)}}});
    }
  }

  std::int64_t storage = 0;
  // The key is checked first because an error entry has no "class", and [] on a const object
  // requires the key to exist.
  for (const auto& d : present)
    if (d.contains("class") && d["class"] == "Storage") ++storage;
  json result = json::object();
  // Both sizes are taken before the arrays are moved into the result.
  result["currently_connected"] = static_cast<std::int64_t>(present.size());
  result["storage_devices_connected"] = storage;
  result["history_entries"] = static_cast<std::int64_t>(history.size());
  result["current_devices"] = std::move(present);
  result["device_history"] = std::move(history);
  result["notes"] = notes;
  return result;
}

}  // namespace velarix::tools
