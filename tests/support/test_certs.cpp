/*
 * Builds X.509 certificates in memory and returns them as PEM text. Issuer and subject are only
 * names here: one process-wide key signs whatever the issuer name says, so a certificate naming
 * another as its issuer also verifies against that one's public key.
 */
#include "tests/support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace vx_test {

namespace {

// Made on first use and kept until the process ends; callers must not free it.
EVP_PKEY* shared_key() {
  static EVP_PKEY* key = [] {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("EVP_EC_gen failed");
    return k;
  }();
  return key;
}

void set_cn(X509_NAME* name, const std::string& cn) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
}

}  // namespace

std::string make_cert_pem(const std::string& subject_cn, const std::string& issuer_cn,
                          std::time_t not_before, std::time_t not_after) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  // The lock covers this counter, so successive certificates get serials 1, 2, 3.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after);
  set_cn(X509_get_subject_name(cert.get()), subject_cn);
  set_cn(X509_get_issuer_name(cert.get()), issuer_cn);
  X509_set_pubkey(cert.get(), shared_key());
  if (X509_sign(cert.get(), shared_key(), EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // The BIO still owns these bytes; the returned string copies them before it is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace vx_test
