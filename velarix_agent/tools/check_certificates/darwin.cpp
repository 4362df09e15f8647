// check_certificates on macOS: keychains listed with `security`, each certificate decoded
// by `openssl`.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/check_certificates/check_certificates.hpp"

namespace velarix::tools {

namespace {

// The find in _pem_blocks looks for this text anywhere in a line, so blanks or a carriage return
// around it do not hide the end of a block.
constexpr const char* PEM_END = "-----END CERTIFICATE-----";
// The LL suffix keeps the product in 64 bits: 86,400,000,000 microseconds would overflow a 32-bit
// int.
constexpr std::int64_t DAY_US = 86400LL * 1000000;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of the shifted year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The shifted month runs from 0 for March to 11 for February, and (153 * month + 2) / 5 is the
  // number of days before it. April is 1, giving 155 / 5 = 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the year becomes 1969, era 4, year 369 of it, day 306, so 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: it drops the time of day and turns the day count back into a UTC
// calendar date.
std::string ymd_text(std::int64_t epoch_seconds) {
  // Taking off 86399 first makes the division round down for times before 1970: second -1 gives
  // day -1, which is 1969-12-31, where plain division would give day 0.
  std::int64_t z = (epoch_seconds >= 0 ? epoch_seconds : epoch_seconds - 86399) / 86400 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days passed so far, so that dividing by 365 cannot run ahead
  // into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the previous year, so they get their year back here.
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// Floor division for the day count (an interval of minus 12 hours is day -1).
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division rounds toward zero, so minus 12 hours over one day gives 0 with a remainder. The
  // signs differ, and the step down makes it -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Maps the three store keywords to their keychain files and takes any other name as a path as it
// stands.
std::string CheckCertificatesTool::_keychain_path(const Host& host, const std::string& store) {
  std::string path;
  if (store == "login")
    path = "~/Library/Keychains/login.keychain-db";
  else if (store == "system")
    path = "/Library/Keychains/System.keychain";
  else if (store == "SystemRoots")
    path = "/System/Library/Keychains/SystemRootCertificates.keychain";
  else
    path = store;
  // Only a bare "~" or a leading "~/" is replaced by the host's home folder; a form such as
  // "~name/x" stays unchanged. The slash is kept by substr(1), so "~/a" becomes the home folder
  // plus "/a".
  if (path == "~" || path.rfind("~/", 0) == 0) path = host.home().string() + path.substr(1);
  // A relative path naming the same file, so the listing never reads it as an option.
  if (!path.empty() && path.front() == '-') path = "./" + path;
  return path;
}

// Cuts the listing after each end line. Lines before a BEGIN line stay in the block that follows
// them, and trailing lines with no end line are dropped.
std::vector<std::string> CheckCertificatesTool::_pem_blocks(std::string_view listing) {
  std::vector<std::string> blocks;
  std::string current;
  bool open = false;
  for (const auto& line : support::lines_of(listing)) {
    // The flag, not current.empty(), decides about the line break, so an empty first line still
    // counts as a line.
    if (open) current += '\n';
    current += line;
    open = true;
    if (line.find(PEM_END) != std::string::npos) {
      blocks.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is emptied before the next block is
      // gathered.
      current.clear();
      open = false;
    }
  }
  return blocks;
}

// Accepts dates such as "Jun  1 12:00:00 2030 GMT" and returns seconds since 1970. The lambdas
// share the position i and move it forward; the first part that does not fit ends the parse with
// nullopt.
std::optional<std::int64_t> CheckCertificatesTool::_parse_date(std::string_view t) {
  static const char* const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t i = 0;
  // A run of blanks of any length counts as one gap, which is needed because single-digit days are
  // padded with a second space.
  auto blanks = [&] {
    const std::size_t start = i;
    while (i < t.size() && is_ws(t[i])) ++i;
    return i > start;
  };
  // Stops at max_digits and leaves further digits unread, so the next expected separator refuses
  // them: for the day "123" it takes 12, and blanks() then fails on the 3.
  auto number = [&](std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
    std::size_t n = 0;
    int v = 0;
    while (i < t.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(t[i]))) {
      v = v * 10 + (t[i] - '0');
      ++i;
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    return v;
  };
  auto ch = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  // The month comparison below reads t[0] to t[2] without any check of its own.
  if (t.size() < 3) return std::nullopt;
  int month = 0;
  for (int m = 0; m < 12 && !month; ++m) {
    bool same = true;
    for (int k = 0; k < 3; ++k)
      same = same && std::tolower(static_cast<unsigned char>(t[k])) == MONTHS[m][k];
    if (same) month = m + 1;
  }
  if (!month) return std::nullopt;
  i = 3;
  if (!blanks()) return std::nullopt;
  auto day = number(1, 2);
  if (!day || !blanks()) return std::nullopt;
  auto hh = number(1, 2);
  if (!hh || !ch(':')) return std::nullopt;
  auto mm = number(1, 2);
  if (!mm || !ch(':')) return std::nullopt;
  auto ss = number(1, 2);
  if (!ss || !blanks()) return std::nullopt;
  auto year = number(4, 4);
  if (!year || !blanks()) return std::nullopt;
  std::string zone;
  while (i < t.size() && !is_ws(t[i])) zone += static_cast<char>(std::toupper(static_cast<unsigned char>(t[i++])));
  // Nothing may follow the zone, not even a blank, and another zone is refused because no offset
  // is applied to the result.
  if (i != t.size() || (zone != "UTC" && zone != "GMT")) return std::nullopt;
  static const int MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The table holds 29 for February, lowered to 28 outside leap years: 29 February passes for 2000
  // and 2024 but not for 1900 or 2023.
  const int max_day = month == 2 && !leap ? 28 : MONTH_DAYS[month - 1];
  if (*day < 1 || *day > max_day || *hh > 23 || *mm > 59 || *ss > 59 || *year < 1) return std::nullopt;
  return days_from_civil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day)) * 86400 +
         *hh * 3600 + *mm * 60 + *ss;
}

// Builds one record from the decoder's lines, which may come in any order; unknown lines are
// ignored. The Linux branch feeds it lines of the same form, so a change to a prefix here affects
// both systems.
json CheckCertificatesTool::_macos_record(const std::string& store, std::string_view decoded,
                                          std::chrono::system_clock::time_point now,
                                          std::int64_t threshold) {
  json r = json::object();
  r["store"] = store;
  std::string start_text, end_text;
  bool has_start = false, has_end = false;
  for (const auto& line : support::lines_of(decoded)) {
    std::string_view l = line;
    auto rest = [&](std::size_t n) { return text::strip(l.substr(n)); };
    if (l.rfind("subject=", 0) == 0) {
      r["subject"] = rest(8);
    } else if (l.rfind("issuer=", 0) == 0) {
      r["issuer"] = rest(7);
    } else if (l.rfind("notBefore=", 0) == 0) {
      start_text = rest(10);
      has_start = true;
    } else if (l.rfind("notAfter=", 0) == 0) {
      end_text = rest(9);
      has_end = true;
    } else if (l.rfind("SHA1 Fingerprint=", 0) == 0) {
      std::string print;
      // The colons between bytes are removed, so "AB:CD" is stored as "ABCD".
      for (char c : l.substr(l.find('=') + 1))
        if (c != ':') print += c;
      r["thumbprint"] = print;
    }
  }
  const auto end = has_end ? _parse_date(end_text) : std::nullopt;
  // Every date field depends on a readable end date. An unreadable start date only leaves
  // not_before empty.
  if (end) {
    const auto start = has_start ? _parse_date(start_text) : std::nullopt;
    const std::int64_t now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Both values lie within a few thousand years of 1970: the difference cannot overflow.
    const std::int64_t days = floor_div(*end * 1000000 - now_us, DAY_US);
    r["not_before"] = start ? ymd_text(*start) : "";
    r["not_after"] = ymd_text(*end);
    r["days_left"] = days;
    // The rounded-down day count decides: an end 12 hours ago gives -1 and is expired, while an
    // end 12 hours ahead gives 0 and is not.
    r["expired"] = days < 0;
    r["expiring_soon"] = days >= 0 && days <= threshold;
  } else {
    // Without a usable end date the certificate is flagged neither way; the 0 is a filler, and
    // not_before and not_after stay absent.
    r["expired"] = false;
    r["expiring_soon"] = false;
    r["days_left"] = 0;
  }
  auto subject = r.find("subject");
  auto issuer = r.find("issuer");
  const json none = nullptr;
  // A missing name compares as null, so one missing name gives false and two missing names give
  // true.
  r["self_signed"] = (subject == r.end() ? none : *subject) == (issuer == r.end() ? none : *issuer);
  r["friendly_name"] = "";
  return r;
}

json CheckCertificatesTool::_collect_macos(const Host& host, std::int64_t threshold,
                                           const std::vector<std::string>& stores,
                                           const json& threshold_shown) {
  // The time is taken once, so all records of a run are measured against the same moment.
  const auto now = host.clock->now();
  std::vector<json> records;
  for (const auto& store : stores) {
    TextRunResult listing;
    try {
      listing = support::run_child(
          host, {"security", "find-certificate", "-a", "-p", _keychain_path(host, store)}, 20);
    } catch (const std::exception& e) {
      // A listing that throws becomes an error record for this store, and the remaining stores are
      // still read.
      records.push_back(json{{"store", store}, {"error", net::error_text(e)}});
      continue;
    }
    // A failed exit code or blank output adds nothing for the store, not even an error record.
    if (listing.exit_code != 0 || text::strip(listing.stdout_text).empty()) continue;
    auto blocks = _pem_blocks(listing.stdout_text);
    if (blocks.size() > MAX_PER_STORE) blocks.resize(MAX_PER_STORE);

    // A few decoders at once; each result goes to its block's place, so the order stays.
    std::vector<std::optional<json>> decoded(blocks.size());
    // The shared counter hands each index to exactly one thread, so each slot of decoded has a
    // single writer and needs no lock.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k; (k = next.fetch_add(1)) < blocks.size();) {
        // An exception leaving a thread's function would end the whole process, so it has to be
        // caught inside the loop.
        try {
          auto run = support::run_child(host,
                                      {"openssl", "x509", "-noout", "-subject", "-issuer",
                                       "-startdate", "-enddate", "-fingerprint"},
                                      5, blocks[k]);
          if (run.exit_code == 0) decoded[k] = _macos_record(store, run.stdout_text, now, threshold);
        } catch (const std::exception&) {
          // a certificate that cannot be decoded is left out
        }
      }
    };
    std::vector<std::thread> helpers;
    // The calling thread is counted in, which is why the loop starts at 1: a single block starts
    // no helper.
    const std::size_t extra = std::min(DECODERS_AT_ONCE, blocks.size()) ;
    try {
      for (std::size_t h = 1; h < extra; ++h) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // fewer helpers: this thread does the rest
    }
    work();
    // Joining must come before decoded is read and before the locals captured by reference go
    // away; destroying a joinable std::thread also ends the process.
    for (auto& t : helpers) t.join();
    for (auto& d : decoded)
      if (d) records.push_back(std::move(*d));
  }
  return _result(std::move(records), threshold_shown, stores);
}

}  // namespace velarix::tools
