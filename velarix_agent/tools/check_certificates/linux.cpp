// check_certificates on Linux: the system trust store's files (the bundle and the folder of
// /etc/ssl/certs, /usr/local/share/ca-certificates, /etc/pki/ca-trust on RPM systems) or a
// file or folder named by path, decoded in-process with OpenSSL (no child process). The
// records follow the keychain rules: the decoded fields are written as the decoder program
// prints them and read by the same record builder.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/tools/check_certificates/check_certificates.hpp"

namespace velarix::tools {

// (a named namespace: in a unity batch file-local names of other tool files sit beside these)
namespace certificates_linux {

// 4 MiB, or 4194304 bytes. The limit also keeps the block sizes passed to OpenSSL as int far below
// the int range.
constexpr std::size_t MAX_CERT_FILE = 4u << 20;
// Counted in levels below the starting folder, which is itself level 0.
constexpr int MAX_FOLDER_DEPTH = 3;
// The name form `openssl x509 -subject` prints by default ("C = US, O = Org, CN = Name",
// bytes beyond ASCII as \XX escapes), so subjects compare equal across the branches.
constexpr unsigned long NAME_FLAGS = XN_FLAG_ONELINE;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The pointer leads into the BIO's own buffer, so the text is copied out while the BIO still
// exists.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Gives an empty string when there is no name or no memory BIO. NAME_FLAGS also escapes control
// characters, which keeps a line break inside a name from starting a new line in the text that
// _linux_record builds.
std::string name_text(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !name) return "";
  X509_NAME_print_ex(bio.get(), name, 0, NAME_FLAGS);
  return text::utf8_replace(bio_text(bio.get()));
}

// ASN1_TIME_print writes the form that _parse_date reads, such as "Jun  1 12:00:00 2030 GMT". A
// failure gives an empty string, and _linux_record then leaves the line out.
std::string time_text(const ASN1_TIME* t) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !t || ASN1_TIME_print(bio.get(), t) != 1) return "";
  return bio_text(bio.get());
}

std::string serial_text(const ASN1_INTEGER* serial) {
  // With a null second argument OpenSSL allocates a new BIGNUM, which belongs to the caller and is
  // freed by the unique_ptr.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
  if (!bn) return "";
  char* hex = BN_bn2hex(bn.get());
  if (!hex) return "";
  std::string s(hex);
  // BN_bn2hex allocates with OpenSSL's own allocator, so the buffer must go back through
  // OPENSSL_free, after the copy has been made.
  OPENSSL_free(hex);
  return s;
}

// The names, serial and times are pointers into the certificate and are not freed here. The
// results are copies, so they outlive cert, and error stays empty to mark success.
CheckCertificatesTool::DecodedCert decoded(X509* cert) {
  CheckCertificatesTool::DecodedCert d;
  d.subject = name_text(X509_get_subject_name(cert));
  d.issuer = name_text(X509_get_issuer_name(cert));
  d.serial = serial_text(X509_get0_serialNumber(cert));
  d.not_before = time_text(X509_get0_notBefore(cert));
  d.not_after = time_text(X509_get0_notAfter(cert));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-1 serves as the identifier here: 20 bytes become 40 upper-case hex digits without colons,
  // and a byte 0x3F is written as "3F".
  if (X509_digest(cert, EVP_sha1(), md, &n) == 1) {
    static const char* const HEX = "0123456789ABCDEF";
    for (unsigned i = 0; i < n; ++i) {
      d.thumbprint += HEX[md[i] >> 4];
      d.thumbprint += HEX[md[i] & 15];
    }
  }
  return d;
}

CheckCertificatesTool::DecodedCert failure(std::string what) {
  // OpenSSL keeps its errors in a queue for each thread; emptying it stops this failure from
  // showing up in a later, unrelated OpenSSL call.
  ERR_clear_error();
  CheckCertificatesTool::DecodedCert d;
  d.error = std::move(what);
  return d;
}

}  // namespace certificates_linux

// Content holding "-----BEGIN " anywhere is read as PEM, all else as one DER certificate. Failures
// are returned as entries with error set, in order with the good ones. The optional set seen
// carries content already met from one call to the next; with null, repeats are decoded again.
std::vector<CheckCertificatesTool::DecodedCert> CheckCertificatesTool::_decode_certificates(
    std::string_view data, std::set<std::string>* seen) {
  using certificates_linux::X509Ptr, certificates_linux::BioPtr, certificates_linux::failure,
      certificates_linux::decoded;
  std::vector<DecodedCert> out;
  constexpr std::string_view BEGIN = "-----BEGIN ";
  std::size_t at = data.find(BEGIN);
  if (at == std::string_view::npos) {
    // One DER certificate, the whole content.
    if (data.empty() || data.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
      return out;
    // A repeat is recognised by its raw bytes before any decoding and yields an empty result, not
    // an error.
    if (seen && !seen->insert(std::string(data)).second) return out;
    // d2i_X509 moves the pointer it is given, so it gets one of its own.
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(data.size())), X509_free);
    if (!cert) {
      out.push_back(failure("not a certificate (neither PEM nor DER)"));
      return out;
    }
    out.push_back(decoded(cert.get()));
    return out;
  }
  while (at != std::string_view::npos) {
    const std::size_t label_start = at + BEGIN.size();
    const std::size_t label_end = data.find("-----", label_start);
    // Without the closing dashes there is no label and no known place to go on from, so the scan
    // ends; certificates found earlier are kept.
    if (label_end == std::string_view::npos) {
      out.push_back(failure("a PEM block without its boundary's end"));
      break;
    }
    const std::string label(data.substr(label_start, label_end - label_start));
    const std::string end_line = "-----END " + label + "-----";
    // The end line must repeat the label of the begin line, so a block cannot be closed by the end
    // line of another kind.
    const std::size_t end = data.find(end_line, label_end);
    if (end == std::string_view::npos) {
      out.push_back(failure("a PEM " + text::utf8_replace(label) + " block without its end line"));
      break;
    }
    const std::size_t block_end = end + end_line.size();
    // Blocks with other labels, such as keys, are stepped over without an entry. These three are
    // the labels that PEM_read_bio_X509_AUX accepts.
    if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE") {
      const std::string_view block = data.substr(at, block_end - at);
      // Comparing the text saves decoding the same block again, and a broken block that appears in
      // several files is reported once. The same certificate wrapped differently gets past this
      // and is caught by its thumbprint in _collect_linux.
      if (seen && !seen->insert(std::string(block)).second) {
        at = data.find(BEGIN, block_end);
        continue;
      }
      // The BIO reads directly from data without copying, so data has to stay alive until the
      // block is decoded.
      BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
      X509Ptr cert(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                   X509_free);
      if (cert)
        out.push_back(decoded(cert.get()));
      else
        out.push_back(failure("a PEM certificate block could not be decoded"));
    }
    // The search resumes behind the end line, so nothing inside a finished block is taken for a
    // new one.
    at = data.find(BEGIN, block_end);
  }
  return out;
}

// The order matters: a certificate is recorded with the path where it is first met, so entries of
// the bundle win over those of the folder.
std::vector<std::string> CheckCertificatesTool::_linux_locations(const std::string& store) {
  if (store == "system") return {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"};
  if (store == "local") return {"/usr/local/share/ca-certificates"};
  if (store == "pki")
    return {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
            "/etc/pki/ca-trust/source/anchors"};
  // Any other name is a path; only an absolute one names something.
  if (!store.empty() && store.front() == '/') return {store};
  // A relative or unknown name has no location, so the store ends up with no records and no error.
  return {};
}

json CheckCertificatesTool::_linux_record(const std::string& store, const DecodedCert& cert,
                                          const std::string& path,
                                          std::chrono::system_clock::time_point now,
                                          std::int64_t threshold) {
  // The lines `openssl x509 -noout -subject -issuer -startdate -enddate -fingerprint` prints.
  std::string lines = "subject=" + cert.subject + "\nissuer=" + cert.issuer + "\n";
  // An empty date is left out; without notAfter the record gets neither date and is not flagged as
  // expired.
  if (!cert.not_before.empty()) lines += "notBefore=" + cert.not_before + "\n";
  if (!cert.not_after.empty()) lines += "notAfter=" + cert.not_after + "\n";
  lines += "SHA1 Fingerprint=" + cert.thumbprint + "\n";
  // Flags and dates thus follow the same rules as on macOS; only serial and path are added
  // afterwards.
  json r = _macos_record(store, lines, now, threshold);
  r["serial"] = cert.serial;
  r["path"] = text::utf8_replace(path);
  return r;
}

json CheckCertificatesTool::_collect_linux(const Host& host, std::int64_t threshold,
                                           const std::vector<std::string>& stores,
                                           const json& threshold_shown) {
  using certificates_linux::MAX_CERT_FILE, certificates_linux::MAX_FOLDER_DEPTH;
  const auto now = host.clock->now();
  std::vector<json> records;
  for (const auto& store : stores) {
    // The three sets start afresh for each store, so a certificate held by two requested stores is
    // listed under both. They filter in turn by file, by raw block and by thumbprint.
    std::set<std::pair<std::uint64_t, std::uint64_t>> files_read;  // (device, inode)
    std::set<std::string> prints;
    std::set<std::string> blocks_seen;
    std::size_t count = 0;
    bool capped = false;
    // Error records do not count toward MAX_PER_STORE.
    auto error = [&](const std::string& what) {
      records.push_back(json{{"store", store}, {"error", text::utf8_replace(what)}});
    };
    // One file: decoded, each certificate once per store (the bundle and the folder's
    // links hold the same ones), at most MAX_PER_STORE.
    auto read_file = [&](const std::string& shown, const std::filesystem::path& real) {
      if (capped) return;
      std::error_code ec;
      auto st = file::status(real, true, ec);
      if (!st || st->type != file::FileStatus::Type::regular) return;
      // Names that lead to the same device and inode are read once, which spares reading the file
      // again for each link.
      if (!files_read.insert({st->dev, st->ino}).second) return;
      auto content = file::read_capped(real, MAX_CERT_FILE);
      if (content.status == file::ReadResult::Status::too_large) {
        error(shown + ": larger than " + std::to_string(MAX_CERT_FILE) + " bytes, skipped");
        return;
      }
      if (content.status == file::ReadResult::Status::failed) {
        error(shown + ": " + file::error_text(content.error));
        return;
      }
      if (!content.ok()) return;
      for (const auto& cert : _decode_certificates(content.data, &blocks_seen)) {
        if (!cert.error.empty()) {
          error(shown + ": " + cert.error);
          continue;
        }
        // Catches the same certificate stored in another encoding or wrapping, which the
        // comparison of raw blocks cannot see.
        if (!prints.insert(cert.thumbprint).second) continue;
        // The cap takes effect only when one more new certificate turns up, so a store with
        // exactly MAX_PER_STORE is still read to its end. Once capped is set, later files return
        // at once and the walk stops.
        if (count == MAX_PER_STORE) {
          capped = true;
          return;
        }
        ++count;
        records.push_back(_linux_record(store, cert, shown, now, threshold));
      }
    };
    for (const auto& location : _linux_locations(store)) {
      // Files are opened under the mapped path, while records and errors show the location as it
      // was named.
      const auto real = host.in_root(location);
      std::error_code ec;
      auto st = file::status(real, true, ec);
      if (!st) continue;  // not on this system
      if (st->type == file::FileStatus::Type::regular) {
        read_file(location, real);
        continue;
      }
      if (st->type != file::FileStatus::Type::directory) continue;
      // The folder of the system bundle holds only certificates and their hash links; other
      // stores may keep them in sub-folders.
      const int max_depth = store == "system" ? 0 : MAX_FOLDER_DEPTH;
      const std::string base = real.string();
      walk::WalkOptions options;
      walk::walk_tree(
          real, options,
          [&](const std::string& path, const walk::Dir& dir, std::vector<walk::Entry>& entries) {
            // Depth is the number of slashes behind the base: with base "/a", the folder "/a/b/c"
            // has depth 2.
            int depth = 0;
            for (std::size_t k = base.size(); k < path.size(); ++k)
              if (path[k] == '/') ++depth;
            // Sorting makes the order of records, and the path kept for a duplicate, independent
            // of the order in which the file system lists names.
            std::sort(entries.begin(), entries.end(),
                      [](const walk::Entry& a, const walk::Entry& b) { return a.name < b.name; });
            // Swaps the mapped base for the named location; the min keeps substr from throwing if
            // path is shorter than base.
            const std::string shown_dir =
                location + path.substr(std::min(base.size(), path.size()));
            for (const auto& e : entries) {
              // Links are passed on too, and read_file then drops whatever does not turn out to be
              // a regular file.
              if (e.kind == walk::Kind::file || e.kind == walk::Kind::symlink)
                read_file(walk::join(shown_dir, e.name), walk::join(path, e.name));
            }
            // Files at the deepest level have been read by now; removing the folders from the list
            // keeps the walk from going below it.
            if (depth >= max_depth)
              entries.erase(std::remove_if(entries.begin(), entries.end(),
                                           [](const walk::Entry& e) {
                                             return e.kind == walk::Kind::directory;
                                           }),
                            entries.end());
            (void)dir;
            return capped ? walk::Next::stop : walk::Next::descend;
          });
    }
  }
  return _result(std::move(records), threshold_shown, stores);
}

}  // namespace velarix::tools
