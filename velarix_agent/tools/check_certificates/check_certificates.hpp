#pragma once
// check_certificates: the certificate stores, with expired, expiring and self-signed
// certificates counted and the most urgent first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velarix_agent/tools/base.hpp"

namespace velarix::tools {

class CheckCertificatesTool : public BaseTool {
 public:
  boost::asio::awaitable<json> execute(ToolContext ctx, json params) override;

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
};

extern const ToolDeclaration CHECK_CERTIFICATES_TOOL;

}  // namespace velarix::tools
