// The certificates of Windows' ROOT store (the local machine's and the account's trusted
// roots), for the TLS contexts.
#include <windows.h>
#include <wincrypt.h>

#include "velarix_agent/platform/system_lookups.hpp"

namespace velarix {

std::vector<std::string> system_root_certificates() {
  std::vector<std::string> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  PCCERT_CONTEXT cert = nullptr;
  // A bound well above any real store.
  while (out.size() < 100000 && (cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING)
      out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  if (cert) CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  return out;
}

}  // namespace velarix
