// The WebSocket wire format of the client: the frame headers it accepts from a server, the
// frames it writes, close frames, the upgrade answer it checks; and, against a scripted
// peer, how the connection reads fragments, answers pings and fails on a broken frame.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "tls_echo_server.hpp"
#include "velarix_agent/async.hpp"
#include "velarix_agent/net/tls.hpp"
#include "velarix_agent/net/ws_client.hpp"
#include "velarix_agent/net/ws_wire.hpp"
#include "ws_test_server.hpp"

namespace vx_unit_ws_wire {

namespace {

namespace asio = boost::asio;
namespace wire = velarix::net::ws_wire;
using wire::HeaderRead;
using wire::Opcode;

// Checks the WebSocket wire functions on byte strings written by hand, then the whole client
// connection against peers on the loopback. The first four tests are pure calls: header reading,
// frame writing, close payloads and the upgrade exchange. The last two run a coroutine on an
// io_context in the test's thread while a scripted peer acts in its own thread, and both loops
// give up after ten seconds. This helper turns listed values into the raw bytes those tests
// compare or send.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace

TEST(WsWire, FrameHeadersFromTheServer) {
  struct Case {
    const char* what;
    std::string data;
    HeaderRead result;
    // The fields from here on keep these defaults in need_more and invalid cases, where they are
    // not compared.
    Opcode op = Opcode::continuation;
    bool fin = false;
    std::uint64_t length = 0;
    std::size_t size = 0;
  };
  // In the first byte 0x80 marks the final frame and the low four bits are the opcode, so 0x81 is
  // final text and 0x02 an unfinished binary message. A second byte of 126 or 127 announces a 2 or
  // 8 byte length, high byte first: 01 00 is 256 and the header is 2 + 2 = 4 bytes. Control frames
  // may carry at most 125 bytes, so 0x88 with length 0x0080 = 128 is refused.
  const Case cases[] = {
      {"final text", bytes({0x81, 0x05}), HeaderRead::complete, Opcode::text, true, 5, 2},
      {"first fragment", bytes({0x02, 0x00}), HeaderRead::complete, Opcode::binary, false, 0, 2},
      {"16-bit length", bytes({0x81, 126, 0x01, 0x00}), HeaderRead::complete, Opcode::text, true,
       256, 4},
      {"64-bit length", bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}), HeaderRead::complete,
       Opcode::binary, true, 65536, 10},
      {"ping", bytes({0x89, 125}), HeaderRead::complete, Opcode::ping, true, 125, 2},
      {"one byte", bytes({0x81}), HeaderRead::need_more},
      {"16-bit length cut", bytes({0x81, 126, 0x01}), HeaderRead::need_more},
      {"64-bit length cut", bytes({0x81, 127, 0, 0, 0}), HeaderRead::need_more},
      {"reserved bit", bytes({0xC1, 0x00}), HeaderRead::invalid},
      {"reserved data opcode", bytes({0x83, 0x00}), HeaderRead::invalid},
      {"reserved control opcode", bytes({0x8B, 0x00}), HeaderRead::invalid},
      {"masked", bytes({0x81, 0x80, 1, 2, 3, 4}), HeaderRead::invalid},
      {"fragmented control", bytes({0x09, 0x00}), HeaderRead::invalid},
      {"long control", bytes({0x88, 126, 0x00, 0x80}), HeaderRead::invalid},
      {"16-bit length not shortest", bytes({0x81, 126, 0x00, 125}), HeaderRead::invalid},
      {"64-bit length not shortest", bytes({0x81, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
       HeaderRead::invalid},
      {"64-bit length top bit", bytes({0x81, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), HeaderRead::invalid},
  };
  for (const auto& c : cases) {
    wire::FrameHeader h;
    EXPECT_EQ(wire::read_header(c.data, h), c.result) << c.what;
    if (c.result != HeaderRead::complete) continue;
    EXPECT_EQ(h.opcode, c.op) << c.what;
    EXPECT_EQ(h.fin, c.fin) << c.what;
    EXPECT_EQ(h.length, c.length) << c.what;
    EXPECT_EQ(h.size, c.size) << c.what;
  }
}

TEST(WsWire, ClientFramesAreMaskedAndLengthsInTheirShortestForm) {
  // The sizes stand on both sides of each change of length form, 125/126 and 65535/65536; 0 and 3
  // are shorter than the mask key.
  for (std::size_t n : {0, 3, 125, 126, 65535, 65536}) {
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7 + 1);
    // Text already in the buffer must survive, because append_frame adds to it and does not
    // replace it.
    std::string out = "kept";
    wire::append_frame(out, Opcode::text, payload, 0xA1B2C3D4u);
    ASSERT_EQ(out.substr(0, 4), "kept");
    const std::string f = out.substr(4);
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x81) << n;
    const auto b1 = static_cast<unsigned char>(f[1]);
    EXPECT_TRUE(b1 & 0x80) << n;
    const std::size_t ext = n < 126 ? 0 : n < 65536 ? 2 : 8;
    EXPECT_EQ(b1 & 0x7F, ext == 0 ? n : ext == 2 ? 126u : 127u) << n;
    std::uint64_t len = ext == 0 ? (b1 & 0x7F) : 0;
    // Rebuilds the length high byte first: for n = 126 the bytes 00 7E give 0 << 8 | 126 = 126.
    for (std::size_t i = 0; i < ext; ++i) len = len << 8 | static_cast<unsigned char>(f[2 + i]);
    EXPECT_EQ(len, n);
    // Two fixed bytes, the extended length, the four-byte key and the payload: for n = 126 that is
    // 2 + 2 + 4 + 126 = 134. The cuts below rely on this size, hence ASSERT.
    ASSERT_EQ(f.size(), 2 + ext + 4 + n);
    const std::string key = f.substr(2 + ext, 4);
    std::string back = f.substr(2 + ext + 4);
    // XOR with the same key undoes the mask. The key is taken from the frame itself, so its byte
    // order is left open.
    for (std::size_t i = 0; i < back.size(); ++i) back[i] ^= key[i % 4];
    EXPECT_EQ(back, payload) << n;
    if (n >= 4) EXPECT_NE(f.substr(2 + ext + 4, 4), payload.substr(0, 4)) << "not masked";
  }
}

TEST(WsWire, CloseFrames) {
  // 1000 is 0x03E8, sent high byte first.
  EXPECT_EQ(wire::close_payload(1000), bytes({0x03, 0xE8}));
  struct Case {
    std::string payload;
    std::optional<std::uint16_t> code;
  };
  // nullopt marks a payload that must be refused. An empty one is valid and reads as 1005, yet the
  // same 1005 written out as 03 ED is refused. One byte alone cannot hold a code, and text after
  // the code must be UTF-8.
  const Case cases[] = {
      {"", 1005},  // no status
      {bytes({0x03}), std::nullopt},
      {bytes({0x03, 0xE8}), 1000},
      {bytes({0x03, 0xE8}) + "bye", 1000},
      {bytes({0x03, 0xF3}), 1011},
      {bytes({0x0B, 0xB8}), 3000},
      {bytes({0x0F, 0xA0}), 4000},
      {bytes({0x03, 0xE7}), std::nullopt},        // 999
      {bytes({0x03, 0xEC}), std::nullopt},        // 1004
      {bytes({0x03, 0xED}), std::nullopt},        // 1005 may not be sent
      {bytes({0x03, 0xEE}), std::nullopt},        // 1006
      {bytes({0x03, 0xF7}), std::nullopt},        // 1015
      {bytes({0x0B, 0xB7}), std::nullopt},        // 2999
      {bytes({0x03, 0xE8, 0xFF}), std::nullopt},  // reason not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(wire::read_close(c.payload), c.code) << c.payload.size();
}

TEST(WsWire, UpgradeAnswers) {
  // The example key of the protocol's own text and its answer.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(wire::expected_accept(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const unsigned char nonce[16] = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p',
                                   'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
  // The 16 nonce bytes, encoded as base64, give exactly the key above, so both directions of the
  // example are covered.
  EXPECT_EQ(wire::handshake_key(nonce), key);
  const std::string request = wire::upgrade_request("h:1", "/ws?token=a%20b", key);
  // The target goes into the request as it stands: %20 is not escaped a second time.
  EXPECT_EQ(request.substr(0, 32), "GET /ws?token=a%20b HTTP/1.1\r\nHo");
  EXPECT_NE(request.find("\r\nSec-WebSocket-Key: " + key + "\r\n"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");

  // Field names and tokens in mixed case, Upgrade as one item of a list, and spaces around the
  // accept value must all be tolerated.
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\n"
      "CONNECTION: keep-alive, Upgrade\r\nSec-WebSocket-Accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= \r\n"
      "\r\n";
  struct Case {
    const char* what;
    std::string data;
    bool complete;
    int status = 0;
    bool ok = false;
  };
  const Case cases[] = {
      {"valid, with the first frame after it", good + bytes({0x81, 0x00}), true, 101, true},
      {"header not ended", good.substr(0, good.size() - 2), false},
      {"rejected", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true, 403, false},
      {"wrong accept",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: AAAA\r\n\r\n",
       true, 101, false},
      {"no upgrade",
       "HTTP/1.1 101 OK\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       true, 101, false},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", true, 0, false},
  };
  for (const auto& c : cases) {
    // nullopt means the header's blank line has not arrived yet; a finished but unacceptable
    // answer does return, with its status and a problem text.
    const auto a = wire::read_upgrade_answer(c.data, key);
    ASSERT_EQ(a.has_value(), c.complete) << c.what;
    if (!a) continue;
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_EQ(a->problem.empty() && a->status == 101, c.ok) << c.what << ": " << a->problem;
  }
  // The size covers the header only, so the bytes after it, here "xy", can be read as the first
  // frame.
  EXPECT_EQ(wire::read_upgrade_answer(good + "xy", key)->size, good.size());
}

TEST(WsWire, FragmentsArePutTogetherPingsAnsweredAndABrokenFrameFailsTheConnection) {
  std::optional<std::pair<int, std::string>> pong, close;
  std::optional<std::string> first;
  std::string end;
  bool done = false;
  {
    vx_test::WsPeer peer([&](vx_test::WsPeer& p) {
      p.accept_upgrade();
      // "hello" in three parts with a ping between them, then a frame a server may not send.
      p.send_raw(bytes({0x01, 0x02}) + "he");
      // Control frames may come between the fragments of a message; this ping must be answered
      // without disturbing the text around it.
      p.send_raw(bytes({0x89, 0x02}) + "pi");
      p.send_raw(bytes({0x00, 0x02}) + "ll");
      // 0x80 is a continuation with the final bit set, which completes "he" + "ll" + "o".
      p.send_raw(bytes({0x80, 0x01}) + "o");
      pong = p.read_frame();
      // The second byte 0x81 is the mask bit plus length 1, followed by four mask bytes and one
      // payload byte.
      p.send_raw(bytes({0x81, 0x81, 1, 2, 3, 4, 'x'}));  // masked
      close = p.read_frame();
      p.close_tcp();
    });
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto ws = co_await velarix::net::ws_connect(peer.url(), nullptr, {});
          first = co_await ws->receive();
          try {
            (void)co_await ws->receive();
          } catch (const velarix::net::ConnectionClosed& e) {
            end = e.what();
          }
        },
        [&](std::exception_ptr) { done = true; });
    // Running in slices of 100 ms lets the loop look at the deadline, so a stuck connection fails
    // the test and does not hang it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(std::chrono::milliseconds(100));
  }  // the peer's thread has ended: what it read can be looked at
  ASSERT_TRUE(done);
  EXPECT_EQ(first, "hello");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0xA);
  EXPECT_EQ(pong->second, "pi");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x8);
  EXPECT_EQ(close->second, wire::close_payload(wire::CLOSE_PROTOCOL_ERROR));
  EXPECT_NE(end.find("no close frame received or sent"), std::string::npos) << end;
}

TEST(WsWire, TlsReadsGoOnWhenOtherCodeLeftAnErrorInTheThreadsQueue) {
  // OpenSSL reports a wait for the socket as an error while this thread's error queue holds
  // anything. Here a timer on the connection's own loop keeps putting errors there; the
  // server sends its messages apart, so that the client's reads find nothing between them.
  vx_test::TlsEchoServer server([](SSL* ssl, const std::string& request) {
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    // The key is 16 bytes in base64, always 24 characters.
    const std::string key = request.substr(at + field.size(), 24);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        wire::expected_accept(key) + "\r\n\r\n";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    // The pauses leave the client waiting on an empty socket while the 1 ms timer goes on adding
    // errors.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* text : {"one", "two"}) {
      const std::string frame = bytes({0x81, 0x03}) + text;
      SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  const auto tls = velarix::net::make_client_tls_context(server.ca_file());
  asio::io_context io;
  asio::steady_timer leftovers(io);
  bool done = false;
  // A std::function, so that the timer callback can call it again by name; it must outlive the
  // loop's run.
  std::function<void()> leave_error = [&] {
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
    leftovers.expires_after(std::chrono::milliseconds(1));
    leftovers.async_wait([&](boost::system::error_code ec) {
      // The cancel at the end arrives here as an error code; the flag covers a wait that had
      // already expired by then.
      if (!ec && !done) leave_error();
    });
  };
  // Called before the connection starts, so the TLS handshake also meets a filled queue.
  leave_error();
  std::optional<std::string> first, second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The server's url is https, so only the port and trailing slash after its last colon are
        // kept and put behind wss.
        auto ws = co_await velarix::net::ws_connect(
            "wss://127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1), tls, {});
        first = co_await ws->receive();
        second = co_await ws->receive();
        co_await ws->close();
      },
      [&](std::exception_ptr e) {
        done = true;
        leftovers.cancel();
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            ADD_FAILURE() << x.what();
          }
        }
      });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(done);
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "two");
  // The queue belongs to the thread, so leftovers would reach the next test that uses OpenSSL
  // here.
  ERR_clear_error();
}

}  // namespace vx_unit_ws_wire
