/*
 * Turns a certificate check request into a threshold and a list of stores, hands both to the
 * collector of the running system, and shapes collected records into one answer. Each system's
 * entry point reads the request through certificate_request, which applies that system's default
 * stores, and then runs its collector through run_blocking. _result is the common last step: it
 * counts the flags, puts the most urgent certificates first and echoes the threshold and the
 * stores. The functions here share no mutable state.
 */
#include "velarix_agent/tools/check_certificates/check_certificates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velarix_agent/async.hpp"
#include "velarix_agent/errors.hpp"
#include "velarix_agent/json_read.hpp"
#include "velarix_agent/numbers.hpp"
#include "velarix_agent/platform/host.hpp"

namespace velarix::tools {

// The 30 and the [My, Root, CA] in this schema are what the caller is told; the values this code
// applies come from _threshold and WINDOWS_STORES, so change them together.
const ToolDeclaration CHECK_CERTIFICATES_TOOL{
    "check_certificates",
    "Inspect SSL/TLS certificates in the Windows certificate stores (Personal, Trusted Root, "
    "Intermediate CA). Reports expired certificates, certificates expiring soon, self-signed "
    "certificates, and untrusted roots. Useful for detecting certificate issues that could cause "
    "security warnings or failures.",
    R"({"type": "object", "properties": {"warn_days": {"type": "integer", "description": "Warn if a certificate expires within this many days. Default 30.", "default": 30}, "stores": {"type": "array", "items": {"type": "string"}, "description": "Certificate stores to check. Default: [My, Root, CA]."}}})",
    make_tool<CheckCertificatesTool>,
    {.windows = tool_entry<&CheckCertificatesTool::on_windows>,
     .darwin = tool_entry<&CheckCertificatesTool::on_darwin>,
     .linux = tool_entry<&CheckCertificatesTool::on_linux>},
};

namespace {

const std::vector<std::string> WINDOWS_STORES = {"My", "Root", "CA"};
const std::vector<std::string> MACOS_STORES = {"login", "system", "SystemRoots"};
const std::vector<std::string> LINUX_STORES = {"system", "local", "pki"};

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

std::int64_t clamp_double(double d) {
  // As a double this limit rounds up to 2^63, one more than an int64 holds, so the test must be
  // >=: with > a value of exactly 2^63 would reach the cast, which is undefined for it.
  if (d >= 9223372036854775807.0) return I64_MAX;
  if (d <= -9223372036854775808.0) return I64_MIN;
  return static_cast<std::int64_t>(d);  // toward zero
}

// A flag of a record, tested for truth; absent counts as false.
bool flag(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && truthy(*it);
}

// days_left for sorting: absent or not a number counts as 0.
long double days_of(const json& record) {
  // One wide type lets integer and fractional day counts be compared with each other in the sort.
  auto it = record.find("days_left");
  if (it == record.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return static_cast<long double>(it->get<std::int64_t>());
  if (it->is_number_unsigned()) return static_cast<long double>(it->get<std::uint64_t>());
  return static_cast<long double>(it->get<double>());
}

}  // namespace

std::int64_t CheckCertificatesTool::_threshold(const json& params) {
  auto p = param(params, "warn_days");
  // Without the parameter the threshold is 30 days.
  if (!p) return 30;
  const json& v = *p;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > std::uint64_t(I64_MAX) ? I64_MAX : v.get<std::int64_t>();
  // Only the sign of such an integer matters: a leading minus gives the lowest 64-bit value,
  // anything else the highest.
  if (auto digits = big_integer_digits(v)) return digits->front() == '-' ? I64_MIN : I64_MAX;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // This must come before clamp_double: NaN fails both of its range tests and would reach the
    // cast.
    if (!std::isfinite(d)) throw ValueError("cannot convert float " + std::string(std::isnan(d) ? "NaN" : "infinity") + " to integer");
    // 45.9 becomes 45 and -2.7 becomes -2; 1e30 becomes I64_MAX.
    return clamp_double(std::trunc(d));
  }
  if (v.is_string()) {
    if (auto n = parse_int_text(v.get<std::string>())) return *n;
    throw ValueError("invalid literal for int() with base 10: '" + v.get<std::string>() + "'");
  }
  throw ParameterError("warn_days must be an integer, not " + json_type_name(v));
}

std::vector<std::string> CheckCertificatesTool::_stores(const json& params,
                                                        const std::vector<std::string>& defaults) {
  auto p = param(params, "stores");
  // An empty list means the defaults, not "check nothing". Names that are given replace the
  // defaults rather than add to them.
  if (!p || p->is_null() || (p->is_array() && p->empty())) return defaults;
  if (!p->is_array()) throw ParameterError("stores must be an array, not " + json_type_name(*p));
  std::vector<std::string> stores;
  for (const auto& s : *p) {
    // One name of the wrong type rejects the whole request; the names before it are not used
    // alone.
    if (!s.is_string()) throw ParameterError("a store name must be a string, not " + json_type_name(s));
    stores.push_back(s.get<std::string>());
  }
  return stores;
}

json CheckCertificatesTool::_result(std::vector<json> records, const json& threshold_shown,
                                    const std::vector<std::string>& stores) {
  std::int64_t expired = 0, expiring = 0, self_signed = 0;
  for (const auto& r : records) {
    if (flag(r, "expired")) ++expired;
    // A record with both flags counts as expired only, so the two counts never overlap.
    // Self-signed is counted independently and can overlap with either.
    if (flag(r, "expiring_soon") && !flag(r, "expired")) ++expiring;
    if (flag(r, "self_signed")) ++self_signed;
  }
  auto group = [](const json& r) { return flag(r, "expired") ? 0 : flag(r, "expiring_soon") ? 1 : 2; };
  // Expired first, then expiring soon, then the rest, each group by rising days_left: 200 (no
  // flag), 5 (expiring), -3 and -40 (both expired) come out as -40, -3, 5, 200. The stable sort
  // leaves ties in collection order.
  std::stable_sort(records.begin(), records.end(), [&](const json& a, const json& b) {
    const int ga = group(a), gb = group(b);
    if (ga != gb) return ga < gb;
    return days_of(a) < days_of(b);
  });
  json result = json::object();
  result["total_certificates"] = static_cast<std::int64_t>(records.size());
  result["expired_count"] = expired;
  result["expiring_soon_count"] = expiring;
  result["self_signed_count"] = self_signed;
  result["warn_threshold_days"] = threshold_shown;
  result["stores_checked"] = stores;
  json list = json::array();
  // The records are moved out here, so the counting and sorting above have to be finished first.
  for (auto& r : records) list.push_back(std::move(r));
  result["certificates"] = std::move(list);
  return result;
}

namespace {

// What every branch reads, in this order: the threshold, then the stores (the system's
// defaults when none are given).
struct CertificateRequest {
  std::int64_t threshold;
  json shown;  // the threshold as the answer echoes it
  std::vector<std::string> stores;
};

CertificateRequest certificate_request(const json& params, const std::vector<std::string>& defaults) {
  CertificateRequest r{CheckCertificatesTool::_threshold(params), nullptr, {}};
  // An integer is echoed as the request gave it (however large); other forms as converted.
  r.shown = r.threshold;
  // A warn_days of 45.9 is echoed as 45 and an absent one as 30, while an integer beyond 64 bits
  // is echoed in full although the threshold compared against is clamped.
  if (auto p = param(params, "warn_days"); p && (p->is_number_integer() || p->is_number_unsigned() ||
                                                 big_integer_digits(*p)))
    r.shown = *p;
  r.stores = CheckCertificatesTool::_stores(params, defaults);
  return r;
}

}  // namespace

// (g++ 12 mishandles braced lists in a coroutine: the defaults are named vectors, the jobs
// are named outside the co_await)
boost::asio::awaitable<json> CheckCertificatesTool::on_windows(ToolContext ctx, json params) {
  // The request is read while the job is being built, so a bad parameter throws before any
  // collecting starts. The job owns its copy of the parsed request but refers to the host through
  // ctx, which the coroutine keeps alive until the awaited job is done.
  auto job = [&host = ctx.host, r = certificate_request(params, WINDOWS_STORES)] {
    return _collect_windows(host, r.threshold, r.stores, r.shown);
  };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<json> CheckCertificatesTool::on_darwin(ToolContext ctx, json params) {
  auto job = [&host = ctx.host, r = certificate_request(params, MACOS_STORES)] {
    return _collect_macos(host, r.threshold, r.stores, r.shown);
  };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<json> CheckCertificatesTool::on_linux(ToolContext ctx, json params) {
  // Only the default stores and the collector differ from the other systems; the threshold follows
  // the same rules.
  auto job = [&host = ctx.host, r = certificate_request(params, LINUX_STORES)] {
    return _collect_linux(host, r.threshold, r.stores, r.shown);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velarix::tools
