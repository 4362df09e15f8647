#pragma once
// A loopback HTTPS server for tests (OpenSSL C API, one thread): a self-signed certificate
// for 127.0.0.1 made at start-up, written as PEM so a client context can trust it, and a
// scripted answer per request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx_test {

class TlsEchoServer {
 public:
  // Given the request target ("/", "/ip"), the full HTTP reply to write; an empty reply
  // means: keep the connection open and never answer (until the server stops).
  using Answer = std::function<std::string(const std::string& target)>;
  // Or a script that drives each connection itself once its request has been read; the
  // connection is shut down when it returns.
  using Session = std::function<void(SSL* ssl, const std::string& request)>;

  static std::string ok(const std::string& body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

  explicit TlsEchoServer(Answer answer) : TlsEchoServer(std::move(answer), Session()) {}
  explicit TlsEchoServer(Session session) : TlsEchoServer(Answer(), std::move(session)) {}

  TlsEchoServer(Answer answer, Session session)
      : answer_(std::move(answer)), session_(std::move(session)) {
    make_certificate();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsEchoServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
    std::error_code ec;
    std::filesystem::remove(pem_path_, ec);
  }

  std::string url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The certificate as a PEM file, for the client's CA bundle.
  const std::filesystem::path& ca_file() const { return pem_path_; }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> l(mu_);
    return targets_;
  }

 private:
  void make_certificate() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    // A name of its own: a trust store finds issuers by name.
    static std::atomic<int> n{0};
    const std::string cn =
        "Velarix test echo " + std::to_string(::getpid()) + "." + std::to_string(n++);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    pem_path_ = std::filesystem::temp_directory_path() / ("vx_echo_ca_" + cn.substr(18) + ".pem");
    FILE* f = std::fopen(pem_path_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
  }

  void serve() {
    std::vector<std::thread> held;  // connections that are never answered
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) break;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      std::string reply;
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        {
          std::lock_guard<std::mutex> l(mu_);
          targets_.push_back(target);
        }
        if (session_) {
          session_(ssl, req);
          reply = "(the session's)";
          SSL_shutdown(ssl);
        } else {
          reply = answer_(target);
        }
        if (!reply.empty() && !session_) {
          SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
          SSL_shutdown(ssl);
        }
      }
      if (reply.empty()) {
        // Hold the connection open without answering until the server stops.
        held.emplace_back([this, ssl, fd] {
          while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
            if (p.revents & (POLLHUP | POLLERR)) break;
            char b[256];
            if (p.revents & POLLIN && ::recv(fd, b, sizeof b, MSG_DONTWAIT) == 0) break;
          }
          SSL_free(ssl);
          ::close(fd);
        });
        continue;
      }
      SSL_free(ssl);
      ::close(fd);
    }
    for (auto& t : held) t.join();
  }

  Answer answer_;
  Session session_;
  SSL_CTX* ctx_ = nullptr;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::filesystem::path pem_path_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace vx_test
