#pragma once
// Certificates made for tests with OpenSSL, as PEM text.
#include <ctime>
#include <string>

namespace vx_test {

// A certificate whose subject and issuer are "CN=<cn>" names, valid from `not_before` to
// `not_after` (seconds since the epoch), signed with one P-256 key shared by all.
std::string make_cert_pem(const std::string& subject_cn, const std::string& issuer_cn,
                          std::time_t not_before, std::time_t not_after);

}  // namespace vx_test
