"""Child output on a real agent: bounded memory, a free event loop, no credential leak."""
import os
import unittest

from vxtest import AGENT, SLOWDOWN, Agent, DevServer, wait_until

TOKEN = "child-output-token"


def _vm_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class ChildOutputOnARealAgent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DevServer(tokens=[TOKEN])
        cls.agent = Agent(cls.server.url, TOKEN, binary=AGENT,
                          env={"VX_HEARTBEAT_INTERVAL": "1"})
        if not cls.server.wait_messages("heartbeat", 2):
            raise AssertionError("agent did not connect: %r" % cls.agent.stdout_lines())

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.server.stop()
        cls.agent.cleanup()

    def test_200_mb_of_output_costs_little_memory_and_no_heartbeat(self):
        before = len(self.server.messages("heartbeat"))
        r = self.server.tool("run_command", {
            "command": "head -c 200000000 /dev/zero | tr '\\0' y; echo; printf '  \\n\\n'",
            "timeout": 110}, timeout=120)["result"]
        self.assertNotIn("error", r)
        self.assertEqual(r["stdout"], "y" * 50000 + "\n... (truncated, 200000000 total chars)")
        self.assertEqual(r["exit_code"], 0)
        # The whole output held at once would be hundreds of MiB; tens is the bound here.
        # (Not under the sanitizers: ASan keeps freed blocks in quarantine, hundreds of MiB
        # by design, and ThreadSanitizer's shadow memory counts as resident.)
        hwm = _vm_kib(self.agent.proc.pid, "VmHWM")
        if SLOWDOWN == 1:
            self.assertLess(hwm, 64 * 1024, "peak resident memory %d KiB" % hwm)
        # Heartbeats kept coming every second while the output streamed in.
        beats = [m["_at"] for m in self.server.messages("heartbeat")[before:]]
        gaps = [b - a for a, b in zip(beats, beats[1:])]
        if r["duration_ms"] > 3000:
            self.assertGreaterEqual(len(beats), 2)
        self.assertLess(max(gaps or [0]), 4.0, "heartbeat gaps %r" % gaps)

    def test_nul_in_a_command_is_refused(self):
        r = self.server.tool("run_command", {"command": "echo one\u0000; touch /nonexistent"})
        self.assertEqual(r["result"], {"error": "Command contains a NUL character"})

    def test_the_agent_token_is_not_in_a_childs_environment(self):
        r = self.server.tool("run_command", {"command": "env; cat /proc/self/environ | tr '\\0' '\\n'"})
        r = r["result"]
        self.assertEqual(r["exit_code"], 0)
        self.assertNotIn(TOKEN, r["stdout"])
        self.assertNotIn("VX_AGENT_TOKEN", r["stdout"])
        self.assertIn("VX_HEARTBEAT_INTERVAL=1", r["stdout"])  # the rest is inherited


if __name__ == "__main__":
    unittest.main()
