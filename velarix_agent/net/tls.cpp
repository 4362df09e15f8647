#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "velarix_agent/net/tls_impl.hpp"
#include "velarix_agent/net/url.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/system_lookups.hpp"
#include "velarix_agent/platform/walk.hpp"

namespace velarix::net {

std::optional<std::filesystem::path> installed_ca_bundle(const std::filesystem::path& exe_dir) {
  auto p = exe_dir / "cacert.pem";
  if (file::exists(p)) return p;
  return std::nullopt;
}

namespace {

// True when `dir` holds certificates under their subject-hash names ("8cb5ee0f.0"), the
// layout OpenSSL's directory lookup needs.
bool is_hashed_cert_dir(const std::string& dir) {
  std::error_code ec;
  const std::vector<walk::Entry> entries = walk::list_folder(dir, ec);
  if (ec) return false;
  int seen = 0;
  for (const walk::Entry& entry : entries) {
    if (++seen > 4096) break;
    const std::string& name = entry.name;
    const auto dot = name.find('.');
    if (dot != 8 || dot + 1 >= name.size()) continue;
    bool hex = true;
    for (std::size_t i = 0; i < 8; ++i)
      hex = hex && std::isxdigit(static_cast<unsigned char>(name[i]));
    if (hex) return true;
  }
  return false;
}

std::string env_or(const char* name, const char* fallback) {
  return host_system::env_var(name).value_or(fallback);
}

// The system trust store. SSL_CERT_FILE and SSL_CERT_DIR keep their meaning. Without
// SSL_CERT_FILE, a hashed certificate folder is looked up certificate by certificate instead
// of parsing the whole bundle file into memory at every context; without such a folder the
// defaults apply as OpenSSL sets them.
void use_system_trust_store(boost::asio::ssl::context& ctx) {
  const bool file_given = host_system::env_var(X509_get_default_cert_file_env()).has_value();
  const std::string dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (!file_given && dir.find(':') == std::string::npos && is_hashed_cert_dir(dir)) {
    boost::system::error_code ec;
    ctx.add_verify_path(dir, ec);
    if (!ec) return;
  }
  ctx.set_default_verify_paths();
}

// The roots the system keeps outside OpenSSL's paths (Windows' ROOT store), added to the
// context's store; a certificate that does not parse is passed over.
void add_system_root_certificates(boost::asio::ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (!store) return;
  for (const std::string& der : system_root_certificates()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    (void)X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
    X509_free(cert);
  }
  ERR_clear_error();
}

std::shared_ptr<TlsContext> build_client_tls_context(
    const std::optional<std::filesystem::path>& ca_bundle) {
  auto t = std::make_shared<TlsContext>();
  t->ctx.set_options(boost::asio::ssl::context::default_workarounds |
                     boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3);
  use_system_trust_store(t->ctx);
  add_system_root_certificates(t->ctx);
  if (ca_bundle) {
    // OpenSSL takes UTF-8 file names (on Windows it opens them by their wide form).
    const std::string name = walk::path_text(*ca_bundle);
    boost::system::error_code ec;
    t->ctx.load_verify_file(name, ec);
    if (ec) throw std::runtime_error("Cannot load CA bundle " + name + ": " + ec.message());
  }
  t->ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  return t;
}

}  // namespace

std::shared_ptr<TlsContext> make_client_tls_context(
    const std::optional<std::filesystem::path>& ca_bundle) {
  // One context per CA bundle (and bundle version) for the whole process: the control
  // channel, the public-address fetch and enrolment share it instead of loading the trust
  // store again at every connect.
  struct Entry {
    double mtime = 0;
    std::uintmax_t size = 0;
    std::shared_ptr<TlsContext> context;
  };
  // The key: the bundle's path and the trust-store variables in force.
  std::string path = env_or(X509_get_default_cert_file_env(), "") + '\n' +
                     env_or(X509_get_default_cert_dir_env(), "") + '\n';
  Entry current;
  if (ca_bundle) {
    std::error_code ec;
    path += walk::path_text(*ca_bundle);
    if (const auto st = file::status(*ca_bundle, true, ec)) {
      current.mtime = st->mtime;
      current.size = st->size;
    }
  }
  static std::mutex mutex;
  static auto* cache = new std::map<std::string, Entry>();  // one entry per key, kept
  std::lock_guard lock(mutex);
  auto& slot = (*cache)[path];
  if (slot.context && slot.mtime == current.mtime && slot.size == current.size) return slot.context;
  current.context = build_client_tls_context(ca_bundle);
  slot = current;
  return slot.context;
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
