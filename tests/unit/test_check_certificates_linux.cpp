#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "file_tree.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/test_certs.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_certificates/check_certificates.hpp"

namespace vx_unit_check_certificates_linux {

using namespace velarix;
using namespace velarix::tools;

namespace {

constexpr std::time_t NOW = 1767225600;  // the fake clock: 2026-01-01 00:00:00 UTC
constexpr std::time_t DAY = 86400;
constexpr std::time_t FAR_FUTURE = 253402300799;  // 9999-12-31 23:59:59 UTC

// A certificate with names of several parts ("C=DE;O=Grüne AG;CN=Root"), any serial
// (negative too), PEM or DER.
std::string make_cert(const std::string& subject, const std::string& issuer, long serial,
                      std::time_t not_before, std::time_t not_after, bool der = false) {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after);
  auto fill = [](X509_NAME* name, const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
      auto j = text.find(';', i);
      if (j == std::string::npos) j = text.size();
      const std::string part = text.substr(i, j - i);
      const auto eq = part.find('=');
      X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1,
                                 -1, 0);
      i = j + 1;
    }
  };
  fill(X509_get_subject_name(cert.get()), subject);
  fill(X509_get_issuer_name(cert.get()), issuer);
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (der)
    i2d_X509_bio(bio.get(), cert.get());
  else
    PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Host tree_host(const vx_test::TempTree& tree) {
  Host h = fake_host("Linux", {}, "/root", 0);
  h.fs_root = tree.root().string();
  return h;
}

json run_with(Host& h, json params = json::object()) {
  return vx_test::run_tool(CHECK_CERTIFICATES_TOOL, h, std::move(params));
}

std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST(CheckCertificatesLinux, RecordsMatchTheKeychainPathDecodedByOpenssl) {
  // The same certificates through the macOS path (the real openssl program) and the Linux
  // one (in-process): names, dates, fingerprints, days and flags must agree.
  const std::string bundle =
      make_cert("C=DE;O=Grüne Straße AG;CN=Zürich Root", "C=DE;O=Grüne Straße AG;CN=Zürich Root", 7,
                NOW - 400 * DAY, NOW - DAY / 2) +
      make_cert("CN=today;O=Ops", "CN=Some CA", 8, NOW - DAY, NOW + 3600) +
      make_cert("CN=seven", "CN=Some CA", 9, NOW - DAY, NOW + 7 * DAY + 3600) +
      make_cert("CN=Case", "CN=case", 10, NOW - DAY, NOW + 900 * DAY) +
      make_cert("CN=far, e=x", "CN=far, e=x", -5, NOW - DAY, FAR_FUTURE);

  Host mac = fake_host("Darwin", {}, "/Users/ana");
  auto& runner = fakes_of(mac).runner;
  auto real = make_process_runner();
  runner.on_match([](const auto& argv) { return argv[0] == "openssl"; },
                  [real](const auto& argv, const RunOptions& o) { return real->run(argv, o); });
  RunResult listing;
  listing.stdout_bytes = bundle;
  runner.on({"security", "find-certificate", "-a", "-p", "/k"}, listing);
  json want = CheckCertificatesTool::_collect_macos(mac, 7, {"/k"}, 7);

  vx_test::TempTree tree;
  tree.file("etc/ssl/certs/ca-certificates.crt", bundle);
  Host h = tree_host(tree);
  json got = CheckCertificatesTool::_collect_linux(h, 7, {"system"}, 7);

  ASSERT_EQ(got["total_certificates"], 5);
  ASSERT_EQ(want["total_certificates"], 5);
  for (const char* k : {"expired_count", "expiring_soon_count", "self_signed_count"})
    EXPECT_EQ(got[k], want[k]) << k;
  for (std::size_t i = 0; i < 5; ++i) {
    json g = got["certificates"][i];
    json w = want["certificates"][i];
    EXPECT_EQ(g["store"], "system");
    EXPECT_EQ(g["path"], "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(keys_of(g),
              (std::vector<std::string>{"store", "subject", "issuer", "thumbprint", "not_before",
                                        "not_after", "days_left", "expired", "expiring_soon",
                                        "self_signed", "friendly_name", "serial", "path"}));
    g.erase("store");
    g.erase("serial");
    g.erase("path");
    w.erase("store");
    EXPECT_EQ(json_text(g), json_text(w));
  }
  const json& far = got["certificates"][4];
  EXPECT_EQ(far["subject"], "CN = \"far, e=x\"");  // quoted as the decoder quotes it
  EXPECT_EQ(far["not_after"], "9999-12-31");
  EXPECT_EQ(far["serial"], "-05");
  EXPECT_EQ(far["self_signed"], true);
  EXPECT_EQ(got["certificates"][0]["subject"], "C = DE, O = Gr\\C3\\BCne Stra\\C3\\9Fe AG, CN = Z\\C3\\BCrich Root");
}

TEST(CheckCertificatesLinux, StoresFoldersLinksAndPaths) {
  vx_test::TempTree tree;
  const std::string a = make_cert("CN=A expired", "CN=A expired", 1, NOW - 90 * DAY, NOW - 3 * DAY);
  const std::string b = make_cert("CN=B soon", "CN=Corp CA", 2, NOW - DAY, NOW + 5 * DAY + 60);
  const std::string c = make_cert("CN=C dropped", "CN=C dropped", 3, NOW - DAY, NOW + 400 * DAY);
  const std::string d = make_cert("CN=D local", "CN=Corp CA", 4, NOW - DAY, NOW + 90 * DAY, true);
  tree.file("etc/ssl/certs/ca-certificates.crt", a + b);
  // The folder's links lead to certificates the bundle already holds: each is listed once.
  tree.file("usr/share/ca-certificates/mozilla/A.crt", a);
  std::filesystem::create_symlink("../../../usr/share/ca-certificates/mozilla/A.crt",
                                  tree.path("etc/ssl/certs/A.pem"));
  std::filesystem::create_symlink("A.pem", tree.path("etc/ssl/certs/1a2b3c4d.0"));
  std::filesystem::create_symlink("missing.pem", tree.path("etc/ssl/certs/dangling.pem"));
  tree.file("etc/ssl/certs/dropped.pem", c);  // never added to the bundle
  tree.file("etc/ssl/certs/java/not-read.pem", make_cert("CN=deeper", "CN=x", 5, NOW, NOW + DAY));
  ASSERT_EQ(::mkfifo(tree.path("etc/ssl/certs/a-fifo").c_str(), 0600), 0);  // never waited on
  tree.file("usr/local/share/ca-certificates/corp/corp.crt", d);            // DER, one level down
  tree.file("usr/local/share/ca-certificates/broken.crt",
            "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  Host h = tree_host(tree);

  json r = run_with(h, json::object());
  EXPECT_EQ(r["stores_checked"], json::array({"system", "local", "pki"}));
  EXPECT_EQ(r["warn_threshold_days"], 30);
  EXPECT_EQ(r["total_certificates"], 5);
  EXPECT_EQ(r["expired_count"], 1);
  EXPECT_EQ(r["expiring_soon_count"], 1);
  EXPECT_EQ(r["self_signed_count"], 2);
  const json& list = r["certificates"];
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["subject"], "CN = A expired");
  EXPECT_EQ(list[0]["days_left"], -3);
  EXPECT_EQ(list[1]["subject"], "CN = B soon");
  EXPECT_EQ(list[1]["days_left"], 5);
  // the others by days left: the undecodable file (0), D (90), C (400)
  EXPECT_EQ(
      json_text(list[2]),
      R"({"store": "local", "error": "/usr/local/share/ca-certificates/broken.crt: a PEM certificate block could not be decoded"})");
  EXPECT_EQ(list[3]["subject"], "CN = D local");
  EXPECT_EQ(list[3]["store"], "local");
  EXPECT_EQ(list[3]["path"], "/usr/local/share/ca-certificates/corp/corp.crt");
  EXPECT_EQ(list[4]["subject"], "CN = C dropped");
  EXPECT_EQ(list[4]["path"], "/etc/ssl/certs/dropped.pem");
  EXPECT_EQ(list[4]["serial"], "03");

  // A path names a file or a folder below the root; a relative or missing one names nothing.
  json one =
      run_with(h, {{"stores", {"/etc/ssl/certs/dropped.pem", "dropped.pem", "/nowhere", "My"}}});
  EXPECT_EQ(one["total_certificates"], 1);
  EXPECT_EQ(one["certificates"][0]["store"], "/etc/ssl/certs/dropped.pem");
  EXPECT_EQ(run_with(h, {{"stores", json::array({"/usr/local/share"})}})["total_certificates"], 2);

  // A file over the cap is an error record of its store.
  tree.file("big/huge.pem", std::string(5u << 20, 'x'));
  json big = run_with(h, {{"stores", json::array({"/big"})}});
  ASSERT_EQ(big["total_certificates"], 1);
  EXPECT_NE(big["certificates"][0]["error"].get<std::string>().find("/big/huge.pem: larger than"),
            std::string::npos);
}

TEST(CheckCertificatesLinux, DecodingPemDerAndDamage) {
  const std::string pem = vx_test::make_cert_pem("one", "one", NOW - DAY, NOW + DAY);
  const std::string der = make_cert("CN=der", "CN=der", 12, NOW - DAY, NOW + DAY, true);
  const std::string key_block = "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string name, data;
    std::vector<std::string> subjects_or_errors;
  } cases[] = {
      {"two certificates around a key block",
       pem + key_block + "text\n" + pem,
       {"CN = one", "CN = one"}},
      {"DER", der, {"CN = der"}},
      {"empty", "", {}},
      {"neither form", "hello", {"!not a certificate (neither PEM nor DER)"}},
      {"damaged body",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       {"!a PEM certificate block could not be decoded"}},
      {"no end line",
       pem.substr(0, pem.size() - 30),
       {"!a PEM CERTIFICATE block without its end line"}},
      {"a good one, then a cut one",
       pem + "-----BEGIN CERT",
       {"CN = one", "!a PEM block without its boundary's end"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& d : CheckCertificatesTool::_decode_certificates(c.data))
      got.push_back(d.error.empty() ? d.subject : "!" + d.error);
    EXPECT_EQ(got, c.subjects_or_errors) << c.name;
  }
  auto d = CheckCertificatesTool::_decode_certificates(der);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].serial, "0C");
  EXPECT_EQ(d[0].thumbprint.size(), 40u);
}

TEST(CheckCertificatesLinux, ThisMachinesTrustStore) {
  json r = CheckCertificatesTool::_collect_linux(vx_test::real_host(), 30,
                                                 {"system", "local", "pki"}, 30);
  ASSERT_GT(r["total_certificates"].get<int>(), 50);
  for (const auto& c : r["certificates"]) {
    if (c.contains("error")) continue;
    EXPECT_EQ(c["thumbprint"].get<std::string>().size(), 40u);
    EXPECT_FALSE(c["subject"].get<std::string>().empty());
  }
}

}  // namespace vx_unit_check_certificates_linux
