/*
 * Listens on a loopback port and serves it from a background thread that the constructor starts.
 * The thread collects the request into `request`, then runs the reply callback, which writes the
 * raw response bytes itself. The callback also runs when the request was cut short by a closed
 * connection or a timeout, and the socket is closed once it returns.
 */
#pragma once
// A loopback HTTP server for one connection, scripted by the test (plain sockets).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace vx_test {


// Accepts one connection, reads the request head and its Content-Length body, then hands
// the socket to `reply`.
class ScriptedServer {
 public:
  using Reply = std::function<void(int fd)>;

  explicit ScriptedServer(Reply reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    // Port 0 let the kernel pick a free one; it is read back here for url().
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown wakes an accept() still waiting, so the join returns even if no client
  // connected.
  ~ScriptedServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& scheme = "http", const std::string& path = "/api/x") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string request;  // as received; read after the client call returned

 private:
  void serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // Limits each recv() to five seconds, not the whole request.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || request.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      auto head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        auto cl = request.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) length = std::stoul(request.substr(cl + 16));
        // With the blank line at offset 80 and a length of 20, want is 80 + 4 + 20 = 104 bytes.
        want = head_end + 4 + length;
      }
      if (request.size() > 0 && request[0] == 0x16) break;  // a TLS ClientHello
    }
    reply_(fd);
    ::close(fd);
  }

  Reply reply_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

inline void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

inline ScriptedServer::Reply canned(std::string bytes) {
  return [bytes](int fd) { send_all(fd, bytes); };
}

}  // namespace vx_test
