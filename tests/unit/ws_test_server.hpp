#pragma once
// A loopback WebSocket peer for one connection, written with plain sockets and scripted by
// the test: it can hold the upgrade, send frames, stop reading, or close and keep TCP open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vx_test {

class WsPeer {
 public:
  using Script = std::function<void(WsPeer&)>;

  explicit WsPeer(Script script, int rcvbuf = 0) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      fd_ = ::accept(listen_fd_, nullptr, nullptr);
      if (fd_ < 0) return;
      script_(*this);
    });
  }
  ~WsPeer() {
    finished = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Reads the upgrade request; returns its target.
  std::string read_request() {
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && recv_some(&c, 1)) req.push_back(c);
    {
      std::lock_guard lock(request_mutex_);
      request = req;
    }
    auto sp = req.find(' ');
    return sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
  }
  void accept_upgrade() {
    read_request();
    const std::string key_field = "Sec-WebSocket-Key: ";
    auto at = request.find(key_field);
    std::string key = request.substr(at + key_field.size());
    key.resize(key.find("\r\n"));
    const std::string src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(src.data()), src.size(), digest);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    write_all(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(b64), n) + "\r\n\r\n");
  }
  void send_frame(int opcode, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
      f.push_back(126);
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      f.push_back(127);
      for (int i = 7; i >= 0; --i)
        f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
    }
    write_all(f + payload);
  }
  void send_text(const std::string& s) { send_frame(0x1, s); }
  // Bytes as they stand: frames the helpers above do not make (fragments, broken ones).
  void send_raw(const std::string& bytes) { write_all(bytes); }
  void send_close(std::optional<std::uint16_t> code) {
    std::string p;
    if (code) {
      p.push_back(static_cast<char>(*code >> 8));
      p.push_back(static_cast<char>(*code & 0xFF));
    }
    send_frame(0x8, p);
  }
  // The next frame from the client (unmasked), or nullopt at the end of the stream.
  std::optional<std::pair<int, std::string>> read_frame() {
    unsigned char h[2];
    if (!recv_all(h, 2)) return std::nullopt;
    std::uint64_t len = h[1] & 0x7F;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      const int n = len == 126 ? 2 : 8;
      if (!recv_all(ext, n)) return std::nullopt;
      len = 0;
      for (int i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if ((h[1] & 0x80) && !recv_all(mask, 4)) return std::nullopt;
    std::string payload(len, '\0');
    if (len && !recv_all(payload.data(), len)) return std::nullopt;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(mask[i % 4]);
    return std::make_pair(h[0] & 0x0F, payload);
  }
  // Reads frames until the client's close frame (answering pings); returns its payload.
  std::optional<std::string> read_until_close() {
    while (auto f = read_frame()) {
      if (f->first == 0x9) send_frame(0xA, f->second);
      if (f->first == 0x8) return f->second;
    }
    return std::nullopt;
  }
  // Waits (bounded) until the test is over or the client has closed TCP.
  void hold(int seconds = 30) {
    for (int i = 0; i < seconds * 10 && !finished; ++i) {
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        client_closed_tcp = true;
        return;
      }
    }
  }

  // Ends the TCP connection, as a server does after its closing handshake.
  void close_tcp() { ::shutdown(fd_, SHUT_RDWR); }

  std::string request;  // the peer thread's own copy
  // The request as read so far, for the test's thread.
  std::mutex request_mutex_;
  std::string request_seen() {
    std::lock_guard lock(request_mutex_);
    return request;
  }
  std::atomic<bool> finished{false};
  std::atomic<bool> client_closed_tcp{false};

 private:
  bool recv_some(void* buf, std::size_t n) {
    for (;;) {
      if (finished) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r == 0) continue;
      ssize_t got = ::recv(fd_, buf, n, 0);
      return got > 0;
    }
  }
  bool recv_all(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n) {
      if (finished) return false;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 100) == 0) continue;
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  Script script_;
  int listen_fd_ = -1;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace vx_test
