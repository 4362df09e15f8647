"""Start-up of the agent against hostile surroundings: a broken or strange config.json, server
URLs of the wrong scheme, a standard output whose reader has gone, a file-size limit on its
log. Each case ends promptly with a clear message, or the agent runs on."""
import os
import resource
import signal
import subprocess
import time
import unittest

from vxtest import TEST_AGENT, Agent, DevServer, wait_until

TOKEN = "test-token"


class LimitedAgent(Agent):
    """An Agent started with a file-size limit (in bytes) on everything it writes."""

    def __init__(self, fsize, **kw):
        self.fsize = fsize
        super().__init__(**kw)

    def start(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (self.fsize, self.fsize))
        self.proc = subprocess.Popen([self.binary] + self.args, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=limit)
        from vxtest import _Reader
        self.out = _Reader(self.proc.stdout)
        self.err = _Reader(self.proc.stderr)


class BrokenConfig(unittest.TestCase):
    def agent(self, **kw):
        a = Agent(install=True, start=False, **kw)
        self.addCleanup(a.cleanup)
        return a

    def run_to_exit(self, agent, timeout=15):
        start = time.monotonic()
        agent.start()
        rc = agent.wait_exit(timeout)
        took = time.monotonic() - start
        agent.stop()
        return rc, took, [l for _, l in agent.err.snapshot()]

    def test_a_truncated_config_json_never_shows_its_token(self):
        secret = "Zq8-secret-agent-token-77"
        texts = [
            '{\n  "server_url": "ws://127.0.0.1:1",\n  "agent_token": "%s' % secret,
            '{\n  "server_url": "ws://127.0.0.1:1",\n  "agent_token": "%s"\n' % secret,
            '{"agent_token": "%s" "server_url": "ws://127.0.0.1:1"}' % secret,
        ]
        for text in texts:
            with self.subTest(text=text):
                a = self.agent(files={"config.json": text})
                rc, took, err = self.run_to_exit(a)
                self.assertNotIn(rc, (0, None))
                path = os.path.join(a.install_dir, "config.json")
                self.assertEqual(len(err), 1, err)
                self.assertRegex(err[0], r"^velarix-agent: Invalid %s: not valid JSON \(at byte \d+\)$"
                                 % path)
                for line in err + a.stdout_lines() + [a.log_text()]:
                    self.assertNotIn(secret, line)
                    self.assertNotIn(secret[:8], line)

    def test_a_fifo_or_a_link_to_dev_zero_ends_the_start_up_promptly(self):
        for kind in ("fifo", "dev-zero"):
            with self.subTest(kind=kind):
                a = self.agent(token=TOKEN)
                path = os.path.join(a.install_dir, "config.json")
                if kind == "fifo":
                    os.mkfifo(path)
                else:
                    os.symlink("/dev/zero", path)
                rc, took, err = self.run_to_exit(a)
                self.assertNotIn(rc, (0, None), "still running after %.1f s" % took)
                self.assertLess(took, 10)
                self.assertEqual(err, ["velarix-agent: Cannot read %s: not a regular file" % path])


class ServerUrlScheme(unittest.TestCase):
    def test_only_ws_and_wss_in_any_case_are_accepted(self):
        for url in ("https://127.0.0.1:1", "http://127.0.0.1:1", "127.0.0.1:1", "wss:/h"):
            with self.subTest(url=url):
                a = Agent(url, TOKEN)
                self.addCleanup(a.cleanup)
                rc = a.wait_exit(15)
                a.stop()
                self.assertEqual(rc, 1)
                self.assertIn("[ERROR] velarix-agent: Invalid server URL '%s': it must start with "
                              "ws:// or wss://" % url, "\n".join(a.stdout_lines()))
                self.assertFalse(any("Velarix Security Agent starting" in l
                                     for l in a.stdout_lines()))
        # An upper-case scheme passes the check: the agent goes on to connect.
        for url in ("WSS://127.0.0.1:1", "Ws://127.0.0.1:1"):
            with self.subTest(url=url):
                a = Agent(url, TOKEN, env={"VX_RECONNECT_DELAY": "1"})
                self.addCleanup(a.cleanup)
                self.assertTrue(a.wait_log("Server: " + url, 20), a.stdout_lines())
                self.assertIsNone(a.wait_exit(2))
                a.stop(signal.SIGTERM)
                self.assertFalse(any("Invalid server URL" in l for l in a.stdout_lines()))


class HostileOutput(unittest.TestCase):
    def setUp(self):
        self.server = DevServer(tokens=[TOKEN])
        self.addCleanup(self.server.stop)

    def tool_runs(self):
        reply = self.server.tool("test_echo", {"a": 1})
        self.assertEqual(reply["result"], {"params": {"a": 1}})

    def test_a_standard_output_whose_reader_has_gone(self):
        # `velarix-agent | head -1`: one line is read, then the pipe is closed.
        a = Agent(self.server.url, TOKEN, start=False)
        self.addCleanup(a.cleanup)
        proc = subprocess.Popen([a.binary], env=a.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        a.proc = proc
        try:
            first = proc.stdout.readline()
            self.assertIn(b"[INFO] velarix-agent: ", first)
            proc.stdout.close()
            self.assertTrue(self.server.wait_event(lambda e: e.get("event") == "connected", 20))
            self.tool_runs()
            # The agent is alive and goes on logging to its file.
            self.assertTrue(wait_until(lambda: "Executing tool: test_echo" in a.log_text(), 10))
            self.assertIsNone(proc.poll())
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            rc = proc.wait(20)
        self.assertEqual(rc, 0)
        self.assertIn("Agent stopping...", a.log_text())

    def test_a_file_size_limit_on_the_log_drops_lines(self):
        a = LimitedAgent(4096, server_url=self.server.url, token=TOKEN, start=False)
        self.addCleanup(a.cleanup)
        folder = os.path.dirname(a.log_path)
        os.makedirs(folder)
        with open(a.log_path, "w") as f:
            f.write("x" * 8191 + "\n")  # already beyond the limit: every write fails
        a.start()
        self.assertTrue(self.server.wait_event(lambda e: e.get("event") == "connected", 20),
                        a.stdout_lines())
        self.tool_runs()
        self.assertTrue(a.wait_log("Executing tool: test_echo", 10))
        self.assertIsNone(a.proc.poll())
        rc = a.stop(signal.SIGTERM)
        self.assertEqual(rc, 0)
        self.assertEqual(os.path.getsize(a.log_path), 8192)
        self.assertTrue(any("Agent stopping..." in l for l in a.stdout_lines()))


if __name__ == "__main__":
    unittest.main()
