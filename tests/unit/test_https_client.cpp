// The HTTP(S) client against a scripted loopback server (plain sockets, one connection).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "scripted_server.hpp"
#include "velarix_agent/net/https_client.hpp"

namespace vx_unit_https_client {

using namespace std::chrono_literals;
using velarix::net::HttpTransportError;
using velarix::net::https_request;

namespace {

using vx_test::canned;
using vx_test::ScriptedServer;
using vx_test::send_all;

// Runs the call and returns the error's text, so each test can check its wording. A call that
// returns normally is recorded as a failure and gives an empty text. Other exception types are not
// caught and fail the test by themselves.
std::string transport_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const HttpTransportError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no HttpTransportError";
  return {};
}

}  // namespace

TEST(HttpsClient, PostSendsBodyAndHeadersAndReturnsTheReply) {
  ScriptedServer server(canned("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"agent_token\":1}"));
  const std::string body = "{\"kelvo_id\": \"123\", \"hostname\": \"h\\u00e9\"}";
  auto res = https_request("POST", server.url(), body, {{"Content-Type", "application/json"}}, 5s,
                           nullptr);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"agent_token\":1}");
  const std::string& req = server.request;
  // rfind with position 0 can match only at the start, so this is a "starts with" test on the
  // request line.
  EXPECT_EQ(req.rfind("POST /api/x HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
  // The line breaks on both sides pin the whole header line; without the last one, a longer number
  // with the same first digits would pass.
  EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1:"), std::string::npos);
  // The first blank line ends the headers. Adding 4 steps over its two line breaks, and all that
  // follows must equal the body.
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), body);
}

TEST(HttpsClient, ErrorStatusesAndBodyFramingsAreResponses) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  };
  // The body's end is found in three ways: by Content-Length, by chunks (3 bytes "abc", 2 bytes
  // "de", then a chunk of 0 gives "abcde"), or by the server closing the connection.
  const Case cases[] = {
      {"error status with JSON detail",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 20\r\n\r\n{\"detail\": \"denied\"}", 403,
       "{\"detail\": \"denied\"}"},
      {"error status with empty body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       500, ""},
      {"chunked body", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       404, "abcde"},
      {"body ended by the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html>hi</html>",
       200, "<html>hi</html>"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(canned(c.reply));
    auto res = https_request("POST", server.url(), "{}", {}, 5s, nullptr);
    // A 403, 404 or 500 is still a reply and comes back as a status. Exceptions are kept for
    // exchanges that fail to produce one.
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
  }
}

TEST(HttpsClient, TimeLimitCoversTheWholeExchange) {
  // A silent server, and one that trickles a byte at a time: both end at the limit.
  std::atomic<bool> stop{false};
  const ScriptedServer::Reply replies[] = {
      [&](int) {
        // At most 100 waits of 50 ms, about 5 s, so the server thread ends even if stop is not
        // set.
        for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(50ms);
      },
      [&](int fd) {
        // At most 100 of the promised 1000 bytes are sent, so the body stays incomplete. One
        // arrives about every 50 ms, so a 600 ms limit restarted at each read would not run out;
        // only a limit on the whole exchange ends this.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        for (int i = 0; i < 100 && !stop; ++i) {
          send_all(fd, "x");
          std::this_thread::sleep_for(50ms);
        }
      },
  };
  for (const auto& reply : replies) {
    // The previous turn left this true, which would end the next reply at once.
    stop = false;
    ScriptedServer server(reply);
    const auto start = std::chrono::steady_clock::now();
    auto text = transport_error([&] { https_request("GET", server.url(), "", {}, 600ms, nullptr); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Set before the server goes out of scope, so its reply loop can end after the current sleep
    // instead of running its full 5 s.
    stop = true;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    // Well above the 600 ms limit to allow for a slow machine, but below the 5 s for which the
    // replies run, so waiting for the server to finish would fail.
    EXPECT_LT(elapsed, 4s);
  }
}

TEST(HttpsClient, TransportFailuresRaiseWithAClearText) {
  {
    // Refused: a port that was just free.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname writes it back into addr. Closing
    // the socket then leaves a port with no listener.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is held in network byte order and has to be turned round for the URL. The
    // connection is refused before TLS begins, so https makes no difference here.
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    auto text = transport_error([&] { https_request("POST", url, "{}", {}, 5s, nullptr); });
    EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  }
  {
    // Closed before any reply.
    ScriptedServer server([](int) {});
    auto text = transport_error([&] { https_request("POST", server.url(), "{}", {}, 5s, nullptr); });
    EXPECT_NE(text.find("reading the response"), std::string::npos) << text;
  }
  {
    // An https URL to a server that does not speak TLS.
    ScriptedServer server(canned("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
    auto text = transport_error(
        [&] { https_request("POST", server.url("https"), "{}", {}, 5s, nullptr); });
    EXPECT_NE(text.find("TLS handshake with 127.0.0.1:"), std::string::npos) << text;
  }
  {
    // A reply body beyond the limit is refused, not held.
    ScriptedServer server([](int fd) {
      // The announced bytes really are sent, so the error must come from the limit and not from a
      // body that ended early.
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n");
      send_all(fd, std::string(2000000, 'a'));
    });
    auto text = transport_error([&] { https_request("GET", server.url(), "", {}, 5s, nullptr); });
    EXPECT_NE(text.find("larger than"), std::string::npos) << text;
  }
  {
    // No server is started: the text must blame the scheme, not a failed connection.
    auto text = transport_error([&] { https_request("GET", "ftp://example/", "", {}, 1s, nullptr); });
    EXPECT_NE(text.find("scheme"), std::string::npos) << text;
  }
}

}  // namespace vx_unit_https_client
