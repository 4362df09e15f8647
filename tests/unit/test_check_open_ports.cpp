// check_open_ports: real loopback sockets, the facility's entries, and the netstat fallback
// over recorded output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "socket_table.hpp"
#include "tests/support/fakes.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/tools/check_open_ports/check_open_ports.hpp"

namespace vx_unit_check_open_ports {

using namespace velarix;
using namespace velarix::tools;

namespace {

// Reads recorded command output byte for byte, so the line ends of the recording reach the parser.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/tools/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns one descriptor and closes it at the end of the scope, also when a failed assertion leaves
// the test early. Pass it by reference, as listen_on does, because a copy would close the same
// descriptor twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP listener on the wildcard address of `family` at `port` (0: any); returns the port.
int listen_on(Fd& s, int family, int port) {
  // Reusing the address lets bind succeed while older connections on that port are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Without the IPv6-only option a wildcard IPv6 socket also claims the IPv4 side on Linux, and
  // the second listener could not share the port.
  if (family == AF_INET6) {
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  // A failed bind or listen gives -1, which the calling test catches by its check on the port.
  if (::listen(s.fd, 8) != 0) return -1;
  // sockaddr_storage is large enough for either family. Asking the socket for its own address
  // yields the port the kernel picked when 0 was requested.
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&got), &len);
  return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
}

// The real machine may have other listeners, so the test looks only at the entries on its own
// port.
std::vector<json> with_port(const json& list, int port) {
  std::vector<json> out;
  for (const auto& e : list)
    if (e["port"] == port) out.push_back(e);
  return out;
}

// The real machine, with a facility whose socket table refuses.
struct RefusingHost {
  // Only the facility is replaced, so the host's real command runner stays in place and the
  // fallback starts the real netstat.
  Host host = vx_test::real_host();
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  RefusingHost() {
    facility->failures["net_connections"] =
        std::make_exception_ptr(AccessDenied("access denied (pid=1)"));
    host.facility = facility;
  }
};

using vx_test::tcp;

}  // namespace

TEST(CheckOpenPorts, RealLoopbackListenersAndEstablishedPairs) {
  Fd v4(::socket(AF_INET, SOCK_STREAM, 0)), v6(::socket(AF_INET6, SOCK_STREAM, 0));
  // Port 0 lets the kernel choose a free port, and the IPv6 listener then asks for that same
  // number, so one port has two listeners.
  const int port = listen_on(v4, AF_INET, 0);
  ASSERT_GT(port, 0);
  ASSERT_EQ(listen_on(v6, AF_INET6, port), port);
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  // connect returns before accept is called, because the kernel completes the handshake and queues
  // the connection on the listener.
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Fd server(::accept(v4.fd, nullptr, nullptr));
  ASSERT_GE(server.fd, 0);

  const json plain = vx_test::run_tool(CHECK_PORTS_TOOL, vx_test::real_host());
  std::vector<std::string> keys;
  for (auto& [k, v] : plain.items()) keys.push_back(k);
  // Established connections are left out unless they are asked for, so only two keys appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"listening_ports", "listening"}));
  EXPECT_EQ(plain["listening_ports"], plain["listening"].size());
  for (std::size_t i = 1; i < plain["listening"].size(); ++i)
    EXPECT_LE(plain["listening"][i - 1]["port"], plain["listening"][i]["port"]);

  const auto mine = with_port(plain["listening"], port);
  // Two entries are expected, one for each address family, so listeners that share a port are not
  // merged.
  ASSERT_EQ(mine.size(), 2u) << json_text(plain);
  std::set<std::string> addresses;
  for (const auto& e : mine) {
    addresses.insert(e["local_address"].get<std::string>());
    EXPECT_EQ(e["remote_address"], "");
    EXPECT_EQ(e["status"], "LISTEN");
    // The sockets belong to the test process itself, whose program is named unit_tests.
    EXPECT_EQ(e["pid"], ::getpid());
    EXPECT_EQ(e["process"], "unit_tests");
  }
  const std::string p = std::to_string(port);
  // The address and port are joined by a plain colon without brackets, so the IPv6 wildcard "::"
  // yields three colons before the port.
  EXPECT_EQ(addresses, (std::set<std::string>{"0.0.0.0:" + p, ":::" + p}));

  const json with =
      vx_test::run_tool(CHECK_PORTS_TOOL, vx_test::real_host(), {{"include_established", true}});
  ASSERT_TRUE(with.contains("established"));
  EXPECT_EQ(with["established_connections"], with["established"].size());
  int ends = 0;
  for (const auto& e : with["established"]) {
    // The accepted socket has the port on its local side and the client has it on its remote side,
    // so either side may match.
    if (e["local_address"] == "127.0.0.1:" + p || e["remote_address"] == "127.0.0.1:" + p) {
      ++ends;
      EXPECT_EQ(e["status"], "ESTABLISHED");
      EXPECT_EQ(e["pid"], ::getpid());
      EXPECT_EQ(e["process"], "unit_tests");
    }
  }
  EXPECT_EQ(ends, 2);  // both ends of the pair
}

TEST(CheckOpenPorts, FacilityEntriesUnknownOwnersAndStableOrder) {
  // The entries cover an unknown pid, a missing local address, two listeners on one port and a
  // state that belongs to neither list.
  std::vector<SocketEntry> sockets = {
      tcp(SocketAddress{"::1", 8080}, std::nullopt, "LISTEN", std::nullopt),
      tcp(std::nullopt, std::nullopt, "LISTEN", 77),
      tcp(SocketAddress{"0.0.0.0", 8080}, std::nullopt, "LISTEN", 99),
      tcp(SocketAddress{"10.0.0.1", 5000}, SocketAddress{"10.0.0.2", 443}, "ESTABLISHED", 99),
      tcp(SocketAddress{"10.0.0.1", 5001}, SocketAddress{"10.0.0.2", 443}, "TIME_WAIT", 99),
  };
  std::map<std::int64_t, int> asked;
  // Stands in for the process lookup: 99 has a name and other pids give N/A, like a process that
  // is gone.
  auto name_of = [&](std::int64_t pid) {
    ++asked[pid];
    return pid == 99 ? std::string("nginx") : std::string("N/A");
  };
  EXPECT_EQ(
      json_text(ports_from_sockets(sockets, true, name_of)),
      R"({"listening_ports": 3, "listening": [)"
      R"({"local_address": "N/A", "port": 0, "remote_address": "", "status": "LISTEN", "pid": 77, "process": "N/A"}, )"
      R"({"local_address": "::1:8080", "port": 8080, "remote_address": "", "status": "LISTEN", "pid": null, "process": "N/A"}, )"
      R"({"local_address": "0.0.0.0:8080", "port": 8080, "remote_address": "", "status": "LISTEN", "pid": 99, "process": "nginx"}], )"
      R"("established_connections": 1, "established": [)"
      R"({"local_address": "10.0.0.1:5000", "port": 5000, "remote_address": "10.0.0.2:443", "status": "ESTABLISHED", "pid": 99, "process": "nginx"}]})");

  // Through the facility, each pid is looked up once however many sockets it owns.
  auto h = fake_host("Windows");
  auto& f = fakes_of(h).facility;
  FakeProcess proc;
  proc.info.pid = 99;
  proc.info.name = "nginx";
  f.procs.push_back(proc);
  f.sockets = sockets;
  const json r = vx_test::run_tool(CHECK_PORTS_TOOL, h);
  EXPECT_EQ(r["listening"][2]["process"], "nginx");
  EXPECT_EQ(r["listening"][0]["process"], "N/A");  // pid 77 does not exist
  // netstat is not started as long as the socket table can be read.
  EXPECT_TRUE(fakes_of(h).runner.calls().empty());
}

TEST(CheckOpenPorts, NetstatFallbackOverRecordedWindowsOutput) {
  auto h = fake_host("Windows");
  auto fk = fakes_of(h);
  fk.facility.failures["net_connections"] = std::make_exception_ptr(AccessDenied("denied"));
  // Only the first element names std::pair and the others take their type from it. Pid 3990 is
  // left out, so its listener on 5939 shows N/A below.
  for (auto [pid, name] : {std::pair{1044, "svchost.exe"}, {4, "System"}, {5120, "chrome.exe"}}) {
    FakeProcess p;
    p.info.pid = pid;
    p.info.name = name;
    fk.facility.procs.push_back(p);
  }
  RunResult out;
  out.stdout_bytes = fixture("netstat_windows.txt");
  // A large amount of error output must not disturb the parsing of the standard output.
  out.stderr_bytes = std::string(100000, 'e');
  fk.runner.on({"netstat", "-ano"}, out);

  // Has to exist before the tool runs, or the messages about the refusal and the switch to netstat
  // would be missed.
  vx_test::LogCapture log;
  const json r = vx_test::run_tool(CHECK_PORTS_TOOL, h, {{"include_established", true}});
  const auto calls = fk.runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The fallback uses the runner's awaited form, unlike the ping and nslookup runs of
  // check_network.
  EXPECT_TRUE(calls[0].awaited);
  EXPECT_EQ(calls[0].options.timeout, std::chrono::seconds(15));
  EXPECT_EQ(calls[0].options.creation_flags, NO_WINDOW_WINDOWS);
  EXPECT_NE(log.text().find("refused"), std::string::npos);
  EXPECT_NE(log.text().find("netstat"), std::string::npos);

  std::vector<std::string> listening;
  for (const auto& e : r["listening"])
    listening.push_back(e["local_address"].get<std::string>() + " " +
                        e["status"].get<std::string>() + " " + e["pid"].dump() + " " +
                        e["process"].get<std::string>());
  // Windows netstat prints LISTENING, which is reported as LISTEN to agree with the socket table.
  // Rows are sorted by port, rows with the same port keep their order in the output, and IPv6
  // addresses keep netstat's brackets.
  EXPECT_EQ(listening, (std::vector<std::string>{
                           "0.0.0.0:135 LISTEN 1044 svchost.exe",
                           "[::]:135 LISTEN 1044 svchost.exe",
                           "0.0.0.0:445 LISTEN 4 System",
                           "0.0.0.0:445 LISTEN 0 N/A",  // the PID column is not a number
                           "127.0.0.1:5939 LISTEN 3990 N/A",
                       }));
  EXPECT_EQ(r["listening"][0]["port"], 135);
  // netstat prints a remote address for listeners too and it is passed on, whereas an entry from
  // the socket table has an empty one.
  EXPECT_EQ(r["listening"][0]["remote_address"], "0.0.0.0:0");
  EXPECT_EQ(r["listening_ports"], 5);
  EXPECT_EQ(r["note"], NETSTAT_NOTE);
  EXPECT_EQ(r["established_connections"], 2);
  EXPECT_EQ(r["established"][0]["remote_address"], "52.1.2.3:443");
  EXPECT_EQ(r["established"][0]["process"], "chrome.exe");
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // The note comes right after the listening part, and the established keys follow it.
  EXPECT_EQ(keys, (std::vector<std::string>{"listening_ports", "listening", "note",
                                            "established_connections", "established"}));

  // Localised state names: nothing is recognised, and only the two listening keys and
  // the note are there without include_established.
  fk.runner.on({"netstat", "-ano"}, RunResult{0, fixture("netstat_windows_de.txt"), "", {}, {}});
  EXPECT_EQ(
      json_text(vx_test::run_tool(CHECK_PORTS_TOOL, h)),
      std::string(R"({"listening_ports": 0, "listening": [], "note": ")") + NETSTAT_NOTE + R"("})");
}

TEST(CheckOpenPorts, NetstatFailuresBecomeTheErrorObject) {
  auto h = fake_host("Linux");
  auto fk = fakes_of(h);
  // A plain runtime_error leads to the fallback as well, not only a denied access.
  fk.facility.failures["net_connections"] =
      std::make_exception_ptr(std::runtime_error("socket table unreadable"));
  const std::string prefix = std::string(NETSTAT_FAILED) + ": ";
  vx_test::LogCapture log;
  // Not installed (the scripted runner's answer to an unknown argv).
  json r = vx_test::run_tool(CHECK_PORTS_TOOL, h);
  // The error stands alone, without the note or an empty list that could be taken for a machine
  // with no open ports.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with(prefix)) << r;
  // The result reports only the netstat failure, so the reason why the socket table could not be
  // read has to be found in the log.
  EXPECT_NE(log.text().find("socket table unreadable"), std::string::npos);
  // The same error object results from a command that was started and ran out of time, with the
  // exception's text after the prefix.
  fk.runner.fail({"netstat", "-ano"}, std::make_exception_ptr(TimeoutError("timed out after 15s")));
  r = vx_test::run_tool(CHECK_PORTS_TOOL, h);
  EXPECT_EQ(r, json({{"error", prefix + "timed out after 15s"}}));
}

TEST(CheckOpenPorts, RealLinuxNetstatGivesAnEmptyListWithTheNote) {
  if (::access("/usr/bin/netstat", X_OK) != 0 && ::access("/bin/netstat", X_OK) != 0)
    GTEST_SKIP() << "net-tools is not installed";
  // The socket table refuses, so the tool has to run the machine's own netstat with -ano.
  RefusingHost rh;
  const json r = vx_test::run_tool(CHECK_PORTS_TOOL, rh.host, {{"include_established", true}});
  // Linux netstat puts queue columns before the addresses, and its -o option prints timers instead
  // of pids. The rows therefore lack the Windows layout, and both lists stay empty while the note
  // is still given.
  EXPECT_EQ(json_text(r), std::string(R"({"listening_ports": 0, "listening": [], "note": ")") +
                              NETSTAT_NOTE +
                              R"(", "established_connections": 0, "established": []})");
}

}  // namespace vx_unit_check_open_ports
