// The public-address fetch against loopback HTTPS echo services.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tls_echo_server.hpp"
#include "velarix_agent/inventory/public_ip.hpp"
#include "velarix_agent/net/tls.hpp"

namespace vx_unit_inventory_public_ip {

using namespace std::chrono_literals;
using velarix::inventory::fetch_public_ip_from;
using vx_test::TlsEchoServer;

// URLs are tried in list order and the first usable answer wins. The servers have separate
// certificates, so the client context must trust both before a fallback can work.
TEST(FetchPublicIp, PrimaryThenFallback) {
  TlsEchoServer primary([](const std::string&) { return TlsEchoServer::ok(" 203.0.113.7\n"); });
  TlsEchoServer fallback([](const std::string&) { return TlsEchoServer::ok("198.51.100.2"); });
  // Both certificates in one bundle.
  auto bundle = primary.ca_file().string() + ".both";
  {
    // The block closes the stream, so the bundle is flushed to disk before the TLS context reads
    // it.
    std::ofstream out(bundle);
    out << std::ifstream(primary.ca_file()).rdbuf() << std::ifstream(fallback.ca_file()).rdbuf();
  }
  auto tls = velarix::net::make_client_tls_context(bundle);

  // The primary answers: the fallback is not asked; the body is trimmed.
  EXPECT_EQ(fetch_public_ip_from({primary.url("/"), fallback.url("/ip")}, tls, 5s), "203.0.113.7");
  EXPECT_TRUE(fallback.targets().empty());
  EXPECT_EQ(primary.targets(), std::vector<std::string>{"/"});

  struct Case {
    const char* name;
    TlsEchoServer::Answer primary_answer;
  };
  // Each entry breaks the primary at a different stage: the status, the decoding of the body (0xff
  // 0xfe is not valid UTF-8) or the wait for a reply.
  const Case failures[] = {
      {"error status", [](const std::string&) { return TlsEchoServer::ok("oops", 503); }},
      {"not found", [](const std::string&) { return TlsEchoServer::ok("", 404); }},
      {"undecodable body", [](const std::string&) { return TlsEchoServer::ok("\xff\xfe"); }},
      {"no answer (time-out)", [](const std::string&) { return std::string(); }},
  };
  for (const auto& c : failures) {
    TlsEchoServer bad(c.primary_answer);
    // Without this certificate the handshake would fail first, and every case would reach the
    // fallback for the wrong reason. Appending keeps the fallback trusted too.
    std::ofstream(bundle, std::ios::app) << std::ifstream(bad.ca_file()).rdbuf();
    // The earlier context was built before this server's certificate joined the bundle.
    auto tls2 = velarix::net::make_client_tls_context(bundle);
    // The short limit keeps the silent server from holding up the test.
    EXPECT_EQ(fetch_public_ip_from({bad.url("/"), fallback.url("/ip")}, tls2, 1s), "198.51.100.2")
        << c.name;
  }
  // The fallback is asked on its own path, not on the primary's "/".
  EXPECT_EQ(fallback.targets().back(), "/ip");
  std::filesystem::remove(bundle);
}

TEST(FetchPublicIp, BothFailingGivesNothing) {
  TlsEchoServer down([](const std::string&) { return TlsEchoServer::ok("", 500); });
  auto tls = velarix::net::make_client_tls_context(down.ca_file());
  // The second URL refuses connections: its server has gone.
  std::string closed;
  {
    // The URL is taken while the server lives, and the scope then ends it.
    TlsEchoServer gone([](const std::string&) { return TlsEchoServer::ok("x"); });
    closed = gone.url("/ip");
  }
  // Two different failures, an error status and a refused connection, give nullopt and no
  // exception.
  EXPECT_EQ(fetch_public_ip_from({down.url("/"), closed}, tls, 2s), std::nullopt);
}

TEST(FetchPublicIp, UntrustedCertificateIsAFailure) {
  TlsEchoServer other([](const std::string&) { return TlsEchoServer::ok("192.0.2.1"); });
  TlsEchoServer trusted([](const std::string&) { return TlsEchoServer::ok("192.0.2.9"); });
  auto tls = velarix::net::make_client_tls_context(trusted.ca_file());
  EXPECT_EQ(fetch_public_ip_from({other.url("/"), trusted.url("/ip")}, tls, 5s), "192.0.2.9");
}

}  // namespace vx_unit_inventory_public_ip
