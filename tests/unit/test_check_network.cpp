// check_network: ping of 127.0.0.1, the scripted diagnostics, connections and adapters.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "socket_table.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/tools/check_network/check_network.hpp"

namespace vx_unit_check_network {

using namespace velarix;
using namespace velarix::tools;

namespace {

using vx_test::tcp;

}  // namespace

// Starts the real ping program, so it must be installed and allowed to send. The loopback address
// keeps the test free of any outside network.
TEST(CheckNetwork, PingsTheLoopbackForReal) {
  const json r = vx_test::run_tool(CHECK_NETWORK_TOOL, vx_test::real_host(),
                                   {{"action", "ping"}, {"target", "127.0.0.1"}});
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["action"], "ping");
  EXPECT_EQ(r["target"], "127.0.0.1");
  const std::string out = r["output"];
  EXPECT_NE(out.find("4 packets transmitted"), std::string::npos) << out;
  // The output must come back without trailing white space. The cast is needed because isspace is
  // undefined for a negative char.
  EXPECT_FALSE(out.empty() || std::isspace(static_cast<unsigned char>(out.back())));
}

TEST(CheckNetwork, ScriptedPingAndLookups) {
  // One scripted run: the argument list the tool must build, what the runner does on it, and the
  // exact JSON text expected, key order included.
  struct Case {
    std::string os;
    json params;
    std::vector<std::string> argv;
    std::function<RunResult(const ScriptedRunner::Argv&, const RunOptions&)> action;
    std::chrono::seconds timeout;
    std::string result;
  };
  // The inner lambda captures by value because it is stored in a case and called long after code
  // and out have gone.
  auto answer = [](int code, std::string out) {
    return [=](const ScriptedRunner::Argv&, const RunOptions&) { return RunResult{code, out, ""}; };
  };
  // The return type is spelled out because a body that only throws would be deduced as void and
  // would not fit the function type in Case.
  auto timeout = [](const ScriptedRunner::Argv&, const RunOptions&) -> RunResult {
    throw TimeoutError("timed out");
  };
  // Between them the cases show -n on Windows against -c elsewhere and the default targets when
  // none is given. A non-zero status keeps the output with success false, and a timeout puts an
  // error key in the place of the output.
  const std::vector<Case> cases = {
      {"Windows",
       {{"action", "ping"}},
       {"ping", "-n", "4", PING_DEFAULT_TARGET},
       answer(0, "\r\nReply from 8.8.8.8\r\n\r\n"),
       std::chrono::seconds(15),
       R"({"action": "ping", "target": "8.8.8.8", "success": true, "output": "Reply from 8.8.8.8"})"},
      {"Darwin",
       {{"action", "ping"}, {"target", "10.255.255.1"}},
       {"ping", "-c", "4", "10.255.255.1"},
       answer(2, "4 packets transmitted, 0 received\n"),
       std::chrono::seconds(15),
       R"({"action": "ping", "target": "10.255.255.1", "success": false, "output": "4 packets transmitted, 0 received"})"},
      {"Linux",
       {{"action", "ping"}, {"target", "192.0.2.1"}},
       {"ping", "-c", "4", "192.0.2.1"},
       timeout,
       std::chrono::seconds(15),
       R"({"action": "ping", "target": "192.0.2.1", "success": false, "error": "Timeout"})"},
      {"Linux",
       {{"action", "dns"}},
       {"nslookup", DNS_DEFAULT_TARGET},
       answer(0, "Name:\tgoogle.com\nAddress: 192.0.2.7\n"),
       std::chrono::seconds(10),
       R"({"action": "dns", "target": "google.com", "success": true, "output": "Name:\tgoogle.com\nAddress: 192.0.2.7"})"},
      {"Windows",
       {{"action", "dns"}, {"target", "nx.example"}},
       {"nslookup", "nx.example"},
       timeout,
       std::chrono::seconds(10),
       R"({"action": "dns", "target": "nx.example", "success": false, "error": "Timeout"})"},
  };
  for (const auto& c : cases) {
    // A fresh host for each case keeps the call log at one entry, which the assertion on its size
    // relies on.
    auto h = fake_host(c.os);
    auto& runner = fakes_of(h).runner;
    runner.on(c.argv, c.action);
    EXPECT_EQ(json_text(vx_test::run_tool(CHECK_NETWORK_TOOL, h, c.params)), c.result) << c.params;
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_FALSE(runner.calls()[0].awaited);
    EXPECT_EQ(runner.calls()[0].options.timeout, c.timeout);
    // The flag that suppresses a console window is passed on Windows only, and other systems get
    // 0.
    EXPECT_EQ(runner.calls()[0].options.creation_flags, c.os == "Windows" ? NO_WINDOW_WINDOWS : 0u);
  }
}

TEST(CheckNetwork, TargetsThatLookLikeOptionsStartNothing) {
  // ping and nslookup read a leading dash as an option, so such a target could change what they
  // do. The others carry a line break, a tab, DEL (7F) or U+0085, a control character that takes
  // the two bytes C2 85 in UTF-8.
  const std::vector<std::string> targets = {"-f",   "--help", "-c100000 127.0.0.1", "host\n-f",
                                            "a\tb", "x\x7f",  "\xc2\x85y"};
  for (const std::string& target : targets) {
    for (const char* action : {"ping", "dns"}) {
      auto h = fake_host("Linux");
      const json r =
          vx_test::run_tool(CHECK_NETWORK_TOOL, h, {{"action", action}, {"target", target}});
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["action"], action);
      EXPECT_TRUE(r.contains("error")) << r;
      // The refusal comes before any process is started, and the answer still has the usual
      // success and action keys.
      EXPECT_TRUE(fakes_of(h).runner.calls().empty()) << target;
    }
  }
  // Letters outside ASCII are accepted, and so are the colons and the percent sign of an IPv6
  // address with a zone, so the check must not be narrowed to plain host names.
  EXPECT_FALSE(is_unsafe_target("www.exämple.org"));
  EXPECT_FALSE(is_unsafe_target("fe80::1%eth0"));
}

TEST(CheckNetwork, ConnectionsAndAdapters) {
  auto h = fake_host("Windows");
  auto& f = fakes_of(h).facility;
  for (int i = 149; i >= 0; --i)
    f.sockets.push_back(tcp(SocketAddress{"10.0.0.1", 40000 + i},
                            SocketAddress{"10.0.1." + std::to_string(i % 50), 443}, "ESTABLISHED",
                            i == 0 ? std::nullopt : std::optional<std::int64_t>(i)));
  f.sockets.push_back(tcp(SocketAddress{"0.0.0.0", 80}, std::nullopt, "LISTEN", 1));
  f.sockets.push_back(tcp(std::nullopt, std::nullopt, "ESTABLISHED", 5));
  const json c = vx_test::run_tool(CHECK_NETWORK_TOOL, h, {{"action", "connections"}});
  // The 150 pairs and the socket without addresses make 151, and the listener is left out. The
  // total is taken before the list is cut to 100 entries.
  EXPECT_EQ(c["total"], 151);
  ASSERT_EQ(c["connections"].size(), 100u);
  // An absent address becomes an empty string, which sorts before any other remote.
  EXPECT_EQ(json_text(c["connections"][0]),
            R"({"local": "", "remote": "", "status": "ESTABLISHED", "pid": 5})");
  // Sorted as text, equal remotes in listing order.
  EXPECT_EQ(c["connections"][1]["remote"], "10.0.1.0:443");
  // Index 1 holds port 40100 and index 3 port 40000, which is the order of insertion, so the sort
  // has to be stable.
  EXPECT_EQ(c["connections"][1]["local"], "10.0.0.1:40100");
  EXPECT_EQ(c["connections"][3]["local"], "10.0.0.1:40000");
  EXPECT_EQ(c["connections"][3]["pid"], nullptr);
  EXPECT_EQ(c["connections"][4]["remote"], "10.0.1.10:443");  // as text: before 10.0.1.1:443
  for (std::size_t i = 1; i < 100; ++i)
    EXPECT_LE(c["connections"][i - 1]["remote"].get<std::string>(),
              c["connections"][i]["remote"].get<std::string>());

  // eth0 has two IPv4 addresses and the first one is reported, while its hardware address comes
  // from the AF_LINK entry. tun0 has neither, so both fields are null.
  f.interfaces = {{"eth0",
                   {{"AF_INET6", "fe80::1", {}},
                    {"AF_INET", "10.0.0.1", {}},
                    {"AF_INET", "10.0.0.2", {}},
                    {"AF_LINK", "aa:bb:cc:dd:ee:ff", {}}}},
                  {"tun0", {{"AF_INET6", "fd00::1", {}}}}};
  // No statistics are given for tun0, which is why it shows as down with speed 0.
  f.if_stats = {{"eth0", {true, 1000, 1500}}};
  const std::string adapters =
      R"({"action": "adapters", "total": 2, "adapters": [)"
      R"({"name": "eth0", "ipv4": "10.0.0.1", "mac": "aa:bb:cc:dd:ee:ff", "is_up": true, "speed_mbps": 1000}, )"
      R"({"name": "tun0", "ipv4": null, "mac": null, "is_up": false, "speed_mbps": 0}]})";
  // A missing action, an unknown one and one that is not a string lead to the adapter list instead
  // of an error.
  for (const json& params : {json::object(), json{{"action", "adapters"}},
                             json{{"action", "bogus"}}, json{{"action", 5}}})
    EXPECT_EQ(json_text(vx_test::run_tool(CHECK_NETWORK_TOOL, h, params)), adapters) << params;

  auto other = fake_host("FreeBSD");
  EXPECT_EQ(vx_test::run_tool(CHECK_NETWORK_TOOL, other),
            json({{"error", "This tool does not support FreeBSD"}}));
  // When the socket table refuses, this tool has no second source: the exception leaves it, and
  // the wrapper turns it into an error object.
  fakes_of(h).facility.failures["net_connections"] =
      std::make_exception_ptr(AccessDenied("denied"));
  EXPECT_EQ(vx_test::run_wrapped(h, "check_network", {{"action", "connections"}}),
            json({{"error", "Tool execution failed: denied"}}));
}

}  // namespace vx_unit_check_network
