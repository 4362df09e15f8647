#pragma once
// check_certificates: the certificate stores, with expired, expiring and self-signed
// certificates counted and the most urgent first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class CheckCertificatesTool : public BaseTool {
 public:
  // The entry points of the systems the declaration names.
  boost::asio::awaitable<json> on_windows(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_darwin(ToolContext ctx, json params);
  boost::asio::awaitable<json> on_linux(ToolContext ctx, json params);

  // Blocks decoded at most per store, and decoder children run at once (results keep
  // the collection order).
  static constexpr std::size_t MAX_PER_STORE = 200;
  static constexpr std::size_t DECODERS_AT_ONCE = 4;

  // The threshold as a whole number: integers as given (beyond 64 bits clamped), other
  // numbers truncated toward zero, texts read like a decimal integer; anything else is a
  // ValueError.
  static std::int64_t _threshold(const json& params);
  // The request's store names, or `defaults` when absent, null or empty. A name that is not
  // a text is a ParameterError.
  static std::vector<std::string> _stores(const json& params, const std::vector<std::string>& defaults);

  // Counts and sorts the records into the answer.
  static json _result(std::vector<json> records, const json& threshold_shown,
                      const std::vector<std::string>& stores);

  // Windows (check_certificates/windows.cpp).
  static std::string _windows_script(std::int64_t threshold, const std::vector<std::string>& stores);
  static json _windows_record(const json& item);
  static json _collect_windows(const Host& host, std::int64_t threshold,
                               const std::vector<std::string>& stores, const json& threshold_shown);

  // macOS (check_certificates/darwin.cpp).
  // The keychain path of a store name; never one that `security` could take for an option.
  static std::string _keychain_path(const Host& host, const std::string& store);
  // The PEM blocks of a `security find-certificate -p` listing.
  static std::vector<std::string> _pem_blocks(std::string_view listing);
  // "%b %d %H:%M:%S %Y %Z", taken as UTC: seconds since the epoch, or none.
  static std::optional<std::int64_t> _parse_date(std::string_view text);
  // One certificate's record from the decoder's output.
  static json _macos_record(const std::string& store, std::string_view decoded,
                            std::chrono::system_clock::time_point now, std::int64_t threshold);
  static json _collect_macos(const Host& host, std::int64_t threshold,
                             const std::vector<std::string>& stores, const json& threshold_shown);

  // Linux (check_certificates/linux.cpp): the trust store's files, decoded in-process.
  struct DecodedCert {
    std::string subject, issuer, thumbprint, serial;
    std::string not_before, not_after;  // as the decoder prints them: "Jan  1 00:00:00 2026 GMT"
    std::string error;                  // set when the certificate could not be decoded
  };
  // Every certificate of a file's content: PEM (CERTIFICATE and TRUSTED CERTIFICATE blocks;
  // other blocks passed over) or, without a PEM block, one DER certificate. Blocks already in
  // `seen` are passed over undecoded (a bundle and its folder hold the same texts).
  static std::vector<DecodedCert> _decode_certificates(std::string_view data,
                                                       std::set<std::string>* seen = nullptr);
  // The files and folders of a store name: "system", "local", "pki", or an absolute path.
  static std::vector<std::string> _linux_locations(const std::string& store);
  // A decoded certificate's record, by the same rules as the keychains' (days, flags, dates),
  // with its serial and file.
  static json _linux_record(const std::string& store, const DecodedCert& cert, const std::string& path,
                            std::chrono::system_clock::time_point now, std::int64_t threshold);
  static json _collect_linux(const Host& host, std::int64_t threshold,
                             const std::vector<std::string>& stores, const json& threshold_shown);
};

extern const ToolDeclaration CHECK_CERTIFICATES_TOOL;

}  // namespace velarix::tools
