"""Nothing leaves the machine: the real agent binary of this build, connected to
velarix-devserver and enrolling itself, reaches no address outside loopback (its public-address
echo services and activation endpoints point at loopback in the test builds). Every socket
address it connects or sends to is recorded by strace and checked."""
import os
import re
import shutil
import signal
import tempfile
import time
import unittest

from vxtest import AGENT, SLOWDOWN, Agent, DevServer, wait_until

_INET = re.compile(r'sin_addr=inet_addr\("([^"]+)"\)')
_INET6 = re.compile(r'inet_pton\(AF_INET6, "([^"]+)"')


def outside_addresses(trace_text):
    """The addresses in connect/sendto/sendmsg calls of an strace log that are not loopback."""
    found = []
    for line in trace_text.splitlines():
        if not re.search(r"\b(connect|sendto|sendmsg)\(", line):
            continue
        for a in _INET.findall(line):
            if not a.startswith("127."):
                found.append(line)
        for a in _INET6.findall(line):
            if a not in ("::1",) and not a.startswith("::ffff:127."):
                found.append(line)
    return found


@unittest.skipUnless(shutil.which("strace"), "strace is not installed (scripts/bootstrap installs it)")
class OnlyLoopbackIsReached(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vx-loopback-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def traced_agent(self, name, **kw):
        trace = os.path.join(self.dir, name + ".trace")
        agent = Agent(binary=AGENT, wrapper=["strace", "-f", "-qq", "-o", trace,
                                             "-e", "trace=connect,sendto,sendmsg"], **kw)
        self.addCleanup(agent.cleanup)
        return agent, trace

    def stop(self, agent):
        """Interrupts the agent itself (strace holds the signals sent to it) and waits for
        both to end."""
        pid = agent.proc.pid
        child = wait_until(lambda: open("/proc/%d/task/%d/children" % (pid, pid)).read().split(), 5)
        self.assertTrue(child, "strace started no agent")
        os.kill(int(child[0]), signal.SIGINT)
        self.assertIsNotNone(agent.wait_exit(30), "the agent did not stop")
        agent.stop()

    def read(self, trace):
        with open(trace, errors="replace") as f:
            return f.read()

    def test_the_parser_sees_outside_addresses(self):
        lines = "\n".join([
            '12 connect(5, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr("104.26.12.205")}, 16) = -1',
            '12 connect(6, {sa_family=AF_INET, sin_port=htons(9), sin_addr=inet_addr("127.0.0.1")}, 16) = -1',
            '12 sendto(7, "x", 1, 0, {sa_family=AF_INET6, sin6_port=htons(53), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "2001:db8::1", &sin6_addr), sin6_scope_id=0}, 28) = 1',
            '12 connect(8, {sa_family=AF_INET6, sin6_port=htons(1), inet_pton(AF_INET6, "::1", &sin6_addr)}, 28) = 0',
            '12 connect(9, {sa_family=AF_UNIX, sun_path="/run/x"}, 110) = 0',
        ])
        self.assertEqual(len(outside_addresses(lines)), 2)

    def test_a_connected_agent_and_an_enrolling_one_reach_only_loopback(self):
        server = DevServer(tokens=["loopback-token"])
        self.addCleanup(server.stop)
        agent, trace = self.traced_agent("connected", server_url=server.url, token="loopback-token",
                                         env={"VX_HEARTBEAT_INTERVAL": "1"})
        self.assertTrue(server.wait_messages("system_info", 1, timeout=30),
                        "agent did not connect: %r" % agent.stdout_lines())
        # the connect round (snapshot, public address), heartbeats and a tool request
        server.wait_messages("heartbeat", 2, timeout=30)
        self.assertEqual(server.tool("system_info")["result"]["os"], "Linux")
        self.stop(agent)
        text = self.read(trace)
        self.assertIn("connect(", text)
        self.assertIn('inet_addr("127.0.0.1")', text)
        self.assertEqual(outside_addresses(text), [])

        # Without a token the agent looks for its activation at the built-in endpoints.
        enrolling, trace = self.traced_agent("enrolling")
        self.assertTrue(enrolling.wait_log("Starting auto-activation", timeout=20),
                        enrolling.stdout_lines())
        time.sleep(2 * SLOWDOWN)
        self.stop(enrolling)
        self.assertEqual(outside_addresses(self.read(trace)), [])


if __name__ == "__main__":
    unittest.main()
