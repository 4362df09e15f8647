// The least a wss client pays on this machine for the idle connection's rhythm: what
// vx-wake-floor does, over a real control channel. It connects to a velarix-devserver over
// TLS (OpenSSL straight on the socket, the server's certificate checked against CA_FILE and
// HOST), upgrades to a WebSocket, then once per interval reads /proc/stat and /proc/meminfo
// and sends a masked heartbeat frame, and is woken again by the server's heartbeat_ack.
// No event library, no JSON library, no coroutines: the difference between this and the
// agent is what the agent's own machinery costs, and the difference between this and
// vx-wake-floor is what TLS and WebSocket framing cost.
//   vx-wss-floor HOST PORT CA_FILE TOKEN INTERVAL_SECONDS
// Connects to 127.0.0.1:PORT, prints "ready" once upgraded, then runs until it is signalled
// or the server closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "floor_loop.hpp"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "vx-wss-floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 2;
}

// A client frame: FIN, text, masked (the mask is a xorshift value per frame, as a client
// must not use a predictable one; its quality does not matter here).
std::string text_frame(const std::string& payload, std::uint32_t& rng) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | payload.size()));  // heartbeats are under 126 bytes
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  unsigned char key[4];
  std::memcpy(key, &rng, 4);
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: vx-wss-floor HOST PORT CA_FILE TOKEN INTERVAL_SECONDS");
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const double interval = std::atof(argv[5]);
  if (port <= 0 || port > 65535 || interval <= 0) return fail("bad port or interval");

  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("cannot connect");
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_load_verify_locations(ctx, argv[3], nullptr) != 1)
    return fail("cannot load the CA file");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set1_host(ssl, host.c_str()) != 1 ||
      SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set_fd(ssl, sock) != 1)
    return fail("cannot set up TLS");
  if (SSL_connect(ssl) != 1) return fail("TLS handshake failed");

  const std::string upgrade = "GET /ws/agent/control?token=" + std::string(argv[4]) +
                              " HTTP/1.1\r\nHost: " + host + ":" + argv[2] +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  if (SSL_write(ssl, upgrade.data(), static_cast<int>(upgrade.size())) <= 0)
    return fail("cannot send the upgrade");
  std::string reply;
  char buf[16384];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 || reply.size() > 65536) return fail("no upgrade reply");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply.compare(0, 12, "HTTP/1.1 101") != 0) return fail("upgrade refused");
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);

  floor_loop::Loop loop;
  if (!floor_loop::start(loop, interval, sock)) return fail("cannot start the loop");
  const std::string beat = floor_loop::kHeartbeat;
  std::uint32_t rng = 2463534242u;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int event = floor_loop::wait(loop, buf, sizeof buf);
    if (event < 0) return 1;
    if (event == 1) {
      const std::string frame = text_frame(beat, rng);
      if (SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) <= 0)
        return fail("write failed");
    } else {
      // The acks (and anything else the server sends) are read and dropped.
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) continue;
        const int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ) break;
        return err == SSL_ERROR_ZERO_RETURN ? 0 : fail("read failed");
      }
    }
  }
}
