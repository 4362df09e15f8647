"""The macOS launchd daemon mode, run for real on this machine through the test agent's
Host: the OS name "Darwin", the parent process ID (1 is launchd), an unprivileged uid so
every path stays under the test's HOME, and a 1-second idle period instead of 30."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from test_enrollment import Install, free_port
from vxtest import SLOWDOWN, TEST_AGENT, Agent, DevServer, make_test_ca, wait_until

DAEMON_START = "[INFO] velarix-agent: Velarix Security Agent (macOS daemon mode) starting"
IDLE_WARNING = ("[WARNING] velarix-agent: No agent token configured. Daemon will idle until "
                "config.json is provisioned.")
FOREGROUND_ACTIVATION = "No agent token configured. Starting auto-activation..."


def darwin_env(parent_pid="1", **extra):
    e = {"VX_TEST_OS_NAME": "Darwin", "VX_TEST_EUID": "501", "VX_TEST_DAEMON_IDLE_SECONDS": "1",
         # Automatic activation of a fallen-back foreground run stays on loopback.
         "VX_TEST_API_URL": "https://127.0.0.1:1"}
    if parent_pid is not None:
        e["VX_TEST_PARENT_PID"] = parent_pid
    e.update(extra)
    return e


class DaemonHost(unittest.TestCase):
    def agent(self, server_url=None, token=None, env=None, **kw):
        a = Agent(server_url, token, env=darwin_env(**(env or {})), **kw)
        self.addCleanup(a.cleanup)
        return a

    def data_dir(self, agent):
        return os.path.join(agent.home, "Library", "Application Support", "Velarix")

    def write_config(self, agent, text):
        d = self.data_dir(agent)
        os.makedirs(d, exist_ok=True)
        tmp = os.path.join(d, "config.json.tmp")
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, os.path.join(d, "config.json"))

    def assert_lines(self, agent, expected):
        """`expected` appear in this order among the agent's lines (others may come between)."""
        lines = agent.stdout_lines()
        at = 0
        for text in expected:
            found = next((i for i in range(at, len(lines)) if text in lines[i]), None)
            self.assertIsNotNone(found, "%r not after line %d of %r" % (text, at, lines))
            at = found + 1

    # ---- who is a daemon ----
    def test_only_a_child_of_launchd_on_macos_runs_as_daemon(self):
        cases = [("1", {}, True), ("4242", {}, False), ("none", {}, False),
                 ("1", {"VX_TEST_OS_NAME": "Linux"}, False)]
        for parent, extra, daemon in cases:
            with self.subTest(parent=parent, extra=extra):
                a = self.agent(env=dict(parent_pid=parent, **extra))
                self.assertTrue(a.wait_log("No agent token configured", 20), a.stdout_lines())
                a.stop(signal.SIGKILL)
                lines = a.stdout_lines()
                self.assertEqual(any(DAEMON_START in l for l in lines), daemon, lines)
                self.assertEqual(any(FOREGROUND_ACTIVATION in l for l in lines), not daemon, lines)

    def test_an_orphan_adopted_by_process_1_is_taken_for_a_launchd_start(self):
        # The real parent process ID, without the test's stand-in: a shell starts the agent in
        # the background and exits, so the agent's parent becomes process 1.
        home = tempfile.mkdtemp(prefix="vx-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VX_")}
        env.update(darwin_env(parent_pid=None), HOME=home)
        out = os.path.join(home, "out.txt")
        started = subprocess.run(
            ["sh", "-c", '"$0" >"$1" 2>&1 </dev/null & echo $!', TEST_AGENT, out],
            env=env, capture_output=True, text=True, check=True)
        pid = int(started.stdout.strip())

        def state():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0:2]  # state, parent pid
            except FileNotFoundError:
                return None

        def read_out():
            with open(out, errors="replace") as f:
                return f.read()

        try:
            self.assertTrue(wait_until(lambda: IDLE_WARNING in read_out(), 20), read_out())
            st = state()
            if st is None or st[1] != "1":
                self.skipTest("orphans are adopted by a subreaper here, not by process 1")
            self.assertIn(DAEMON_START, read_out())
        finally:
            if state() and state()[0] != "Z":
                os.kill(pid, signal.SIGKILL)  # the agent this test started

    # ---- idling without a token ----
    def test_idle_daemon_waits_quietly_then_connects_with_an_activated_config(self):
        ca_dir = tempfile.mkdtemp(prefix="vx-daemon-ca-")
        self.addCleanup(shutil.rmtree, ca_dir, True)
        ca, cert, key = make_test_ca(ca_dir)
        ws_port = free_port()
        server = DevServer(tls=(cert, key), https=True,
                           opts=["activation_code=ABC-123", "machine_id=m-5",
                                 "ws_url=wss://localhost:%d" % ws_port],
                           extra_args=["--port", str(ws_port)])
        self.addCleanup(server.stop)
        inst = Install(ca=ca)
        self.addCleanup(inst.cleanup)

        daemon = self.agent(binary=inst.agent)
        self.assertTrue(daemon.wait_log(IDLE_WARNING, 20), daemon.stdout_lines())
        time.sleep(3.5 * SLOWDOWN)  # several 1-second re-reads
        self.assert_lines(daemon, [DAEMON_START, IDLE_WARNING])
        self.assertEqual(len(daemon.stdout_lines()), 2, daemon.stdout_lines())
        self.assertFalse([e for e in server.events() if e.get("event") == "activation_request"])

        # Activation by code from the same installation writes the data folder's config.json.
        act = Agent(binary=inst.agent, args=["--activate", "abc-123"], start=False,
                    env=darwin_env(parent_pid="4242",
                                   VX_TEST_API_URL="https://127.0.0.1:%d" % server.https_port))
        self.addCleanup(act.cleanup)
        shutil.rmtree(act.home)
        act.home = act.env["HOME"] = daemon.home
        act.start()
        self.assertEqual(act.wait_exit(40), 0, act.stdout_lines())
        act.stop()
        self.assertTrue(os.path.exists(os.path.join(self.data_dir(daemon), "config.json")))

        conn = server.wait_event(lambda e: e.get("event") == "connected", 20)
        self.assertTrue(conn, daemon.stdout_lines())
        self.assert_lines(daemon, [IDLE_WARNING, "All security tools loaded",
                                   "Server: wss://localhost:%d" % ws_port])
        self.assertEqual(sum(IDLE_WARNING in l for l in daemon.stdout_lines()), 1)
        self.assertEqual(daemon.stop(signal.SIGTERM), 0)

    def test_sigterm_while_idling_ends_the_daemon_at_once_without_a_line(self):
        a = self.agent()
        self.assertTrue(a.wait_log(IDLE_WARNING, 20), a.stdout_lines())
        a.proc.send_signal(signal.SIGTERM)
        self.assertEqual(a.wait_exit(5), -signal.SIGTERM)
        a.stop()
        self.assertFalse([l for l in a.stdout_lines() if "Received" in l])

    def test_an_unparsable_config_while_idling_falls_back_to_the_foreground_run(self):
        a = self.agent()
        self.assertTrue(a.wait_log(IDLE_WARNING, 20), a.stdout_lines())
        self.write_config(a, '{"agent_token": ')
        self.assertTrue(a.wait_log(FOREGROUND_ACTIVATION, 20), a.stdout_lines())
        a.stop(signal.SIGKILL)
        self.assert_lines(a, [DAEMON_START, IDLE_WARNING, FOREGROUND_ACTIVATION])
        self.assertFalse([l for l in a.stdout_lines() if "[ERROR]" in l or "Traceback" in l])

    def test_an_invalid_configuration_after_the_token_arrives_exits_1(self):
        a = self.agent()
        self.assertTrue(a.wait_log(IDLE_WARNING, 20), a.stdout_lines())
        self.write_config(a, json.dumps({"agent_token": "tk", "server_url": None}))
        self.assertEqual(a.wait_exit(20), 1, a.stdout_lines())
        a.stop()
        self.assert_lines(a, [IDLE_WARNING, "[ERROR] velarix-agent: Config invalid after activation, "
                                            "exiting."])
        self.assertFalse([l for l in a.stdout_lines() if "tools loaded" in l])

    # ---- connected ----
    def test_sigterm_and_sigint_while_connected_close_normally_and_end(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                server = DevServer(tokens=["tk"])
                self.addCleanup(server.stop)
                a = self.agent(server.url, "tk")
                self.assertTrue(server.wait_messages("system_info", 1), a.stdout_lines())
                a.proc.send_signal(sig)
                self.assertEqual(a.wait_exit(20), 0, a.stdout_lines())
                a.stop()
                self.assert_lines(a, [DAEMON_START, "All security tools loaded", "Server: ",
                                      "[INFO] velarix-agent: Received %s, shutting down agent..."
                                      % name])
                closed = server.wait_event(lambda e: e.get("event") == "closed", 10)
                self.assertTrue(closed)
                self.assertEqual(closed.get("code"), 1000, closed)
                time.sleep(1 * SLOWDOWN)
                self.assertEqual(len([e for e in server.events()
                                      if e.get("event") == "connected"]), 1)

    def test_a_crashed_connection_loop_is_logged_then_the_foreground_run_follows(self):
        # A cacert.pem that cannot be loaded makes the TLS context fail inside start.
        a = self.agent("wss://127.0.0.1:1", "tk", install=True, files={"cacert.pem": "not pem"})
        self.assertEqual(a.wait_exit(20), 1, a.stdout_lines())
        a.stop()
        self.assert_lines(a, [DAEMON_START, "Server: wss://127.0.0.1:1",
                              "[ERROR] velarix-agent: Connection loop crashed: ",
                              "Velarix Security Agent starting...", "Agent failed: "])


if __name__ == "__main__":
    unittest.main()
