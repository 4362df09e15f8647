#pragma once
// The TLS client context: certificates and host names are always verified against the
// system trust store, plus the installation's CA bundle when one is present.
#include <filesystem>
#include <memory>
#include <optional>

namespace velarix::net {

class TlsContext;  // wraps asio::ssl::context; defined in tls_impl.hpp (net/ only)

// Throws when `ca_bundle` is given and exists but cannot be loaded.
std::shared_ptr<TlsContext> make_client_tls_context(
    const std::optional<std::filesystem::path>& ca_bundle);

// The installation's CA bundle: cacert.pem in the executable directory, when present.
std::optional<std::filesystem::path> installed_ca_bundle(const std::filesystem::path& exe_dir);

}  // namespace velarix::net
