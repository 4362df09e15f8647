#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "velarix_agent/net/tls_impl.hpp"
#include "velarix_agent/net/url.hpp"

namespace velarix::net {

std::optional<std::filesystem::path> installed_ca_bundle(const std::filesystem::path& exe_dir) {
  std::error_code ec;
  auto p = exe_dir / "cacert.pem";
  if (std::filesystem::exists(p, ec)) return p;
  return std::nullopt;
}

std::shared_ptr<TlsContext> make_client_tls_context(
    const std::optional<std::filesystem::path>& ca_bundle) {
  auto t = std::make_shared<TlsContext>();
  t->ctx.set_options(boost::asio::ssl::context::default_workarounds |
                     boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3);
  t->ctx.set_default_verify_paths();
  if (ca_bundle) {
    boost::system::error_code ec;
    t->ctx.load_verify_file(ca_bundle->string(), ec);
    if (ec)
      throw std::runtime_error("Cannot load CA bundle " + ca_bundle->string() + ": " +
                               ec.message());
  }
  t->ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  return t;
}

void prepare_tls_stream(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
  }
}

std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK)
    return "certificate verify failed: " + std::string(X509_verify_cert_error_string(v));
  return ec.message();
}

}  // namespace velarix::net
