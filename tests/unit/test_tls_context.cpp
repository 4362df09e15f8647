// The process-wide TLS client contexts, the hashed trust-store folder, and releasing idle
// memory without harming code or data that is still in use.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#endif

#include "tls_echo_server.hpp"
#include "velarix_agent/inventory/public_ip.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/net/tls.hpp"
#include "velarix_agent/platform/memory.hpp"

namespace vx_unit_tls_context {

using namespace std::chrono_literals;
using velarix::inventory::fetch_public_ip_from;
using velarix::net::make_client_tls_context;
using vx_test::TlsEchoServer;
namespace fs = std::filesystem;

namespace {

// Sets or clears an environment variable for one scope.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvScope() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A trust-store folder holding `ca` under its subject-hash name, as c_rehash lays it out.
fs::path hashed_folder_with(const fs::path& ca, const fs::path& folder) {
  fs::create_directories(folder);
  std::FILE* f = std::fopen(ca.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  fs::copy_file(ca, folder / name, fs::copy_options::overwrite_existing);
  return folder;
}

}  // namespace

TEST(TlsContext, OneContextPerBundleUntilTheBundleChanges) {
  TlsEchoServer a([](const std::string&) { return TlsEchoServer::ok("192.0.2.1"); });
  TlsEchoServer b([](const std::string&) { return TlsEchoServer::ok("192.0.2.2"); });
  const fs::path bundle = a.ca_file().string() + ".shared";
  fs::copy_file(a.ca_file(), bundle, fs::copy_options::overwrite_existing);

  auto first = make_client_tls_context(bundle);
  EXPECT_EQ(make_client_tls_context(bundle), first);
  EXPECT_NE(make_client_tls_context(std::nullopt), first);
  EXPECT_EQ(fetch_public_ip_from({a.url("/")}, first, 5s), "192.0.2.1");
  EXPECT_EQ(fetch_public_ip_from({b.url("/")}, first, 5s), std::nullopt);

  // A new bundle version (another CA added) gives a new context that trusts both.
  std::ofstream(bundle, std::ios::app) << std::ifstream(b.ca_file()).rdbuf();
  auto second = make_client_tls_context(bundle);
  EXPECT_NE(second, first);
  EXPECT_EQ(fetch_public_ip_from({b.url("/")}, second, 5s), "192.0.2.2");
  fs::remove(bundle);

  // A bundle that cannot be loaded still fails every time, nothing is cached for it.
  const fs::path broken = a.ca_file().string() + ".broken";
  std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  EXPECT_THROW(make_client_tls_context(broken), std::runtime_error);
  EXPECT_THROW(make_client_tls_context(broken), std::runtime_error);
  fs::remove(broken);
}

TEST(TlsContext, SystemStoreIsLookedUpInItsHashedFolder) {
  TlsEchoServer server([](const std::string&) { return TlsEchoServer::ok("198.51.100.4"); });
  const fs::path root = server.ca_file().parent_path() / "store";
  EnvScope no_file("SSL_CERT_FILE", nullptr);
  {
    EnvScope dir("SSL_CERT_DIR", hashed_folder_with(server.ca_file(), root / "with").c_str());
    EXPECT_EQ(fetch_public_ip_from({server.url("/")}, make_client_tls_context(std::nullopt), 5s),
              "198.51.100.4");
  }
  {
    fs::create_directories(root / "empty");
    EnvScope dir("SSL_CERT_DIR", (root / "empty").c_str());
    EXPECT_EQ(fetch_public_ip_from({server.url("/")}, make_client_tls_context(std::nullopt), 5s),
              std::nullopt);
  }
  {
    // SSL_CERT_FILE keeps its meaning: that file is the store.
    EnvScope dir("SSL_CERT_DIR", (root / "empty").c_str());
    EnvScope file("SSL_CERT_FILE", server.ca_file().c_str());
    EXPECT_EQ(fetch_public_ip_from({server.url("/")}, make_client_tls_context(std::nullopt), 5s),
              "198.51.100.4");
  }
  fs::remove_all(root);
}

TEST(ReleaseIdleMemory, CodeAndDataStillWorkAfterwards) {
  TlsEchoServer server([](const std::string&) { return TlsEchoServer::ok("203.0.113.5"); });
  auto tls = make_client_tls_context(server.ca_file());
  EXPECT_EQ(fetch_public_ip_from({server.url("/")}, tls, 5s), "203.0.113.5");
  const std::string before = velarix::json_text(velarix::json{{"a", 1.5}, {"b", "\xc3\xa9"}});

  velarix::release_idle_memory();
  velarix::release_idle_memory();

  // Relocated data (vtables, the type information exceptions use), code and TLS still work.
  EXPECT_THROW(throw std::runtime_error("x"), std::runtime_error);
  EXPECT_EQ(velarix::json_text(velarix::json{{"a", 1.5}, {"b", "\xc3\xa9"}}), before);
  EXPECT_EQ(fetch_public_ip_from({server.url("/")}, tls, 5s), "203.0.113.5");
}

#ifdef __linux__
// A read-only private file mapping whose middle page was copied on write (as relocated data
// is): the copied page keeps its bytes, the pages that come from the file are dropped.
TEST(ReleaseIdleMemory, KeepsCopiedPagesOfReadOnlyFileMappings) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const fs::path file = fs::temp_directory_path() / ("vx-release-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(static_cast<std::size_t>(page) * 3, 'f');
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* base = static_cast<char*>(
      ::mmap(nullptr, static_cast<std::size_t>(page) * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(base, MAP_FAILED);
  volatile char sink = base[0];
  sink = base[2 * page];
  (void)sink;
  std::memset(base + page, 'c', static_cast<std::size_t>(page));
  ASSERT_EQ(::mprotect(base, static_cast<std::size_t>(page) * 3, PROT_READ), 0);

  auto resident = [&](int i) {
    const int pm = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    std::uint64_t e = 0;
    const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(base + i * page) /
                                       static_cast<std::uintptr_t>(page) * sizeof e);
    const bool ok = pm >= 0 && ::pread(pm, &e, sizeof e, at) == sizeof e;
    if (pm >= 0) ::close(pm);
    return ok && (e >> 63) != 0;
  };
  ASSERT_TRUE(resident(0));
  ASSERT_TRUE(resident(1));

  velarix::release_idle_memory();

  EXPECT_EQ(std::string(base + page, static_cast<std::size_t>(page)),
            std::string(static_cast<std::size_t>(page), 'c'));
  EXPECT_TRUE(resident(1));
  EXPECT_FALSE(resident(0));
  EXPECT_FALSE(resident(2));
  EXPECT_EQ(base[0], 'f');
  ::munmap(base, static_cast<std::size_t>(page) * 3);
  fs::remove(file);
}
#endif

}  // namespace vx_unit_tls_context
