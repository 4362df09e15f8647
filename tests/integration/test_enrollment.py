"""Enrollment against velarix-devserver over HTTPS with a test CA: activation by code,
automatic activation with a stand-in Velarix Desktop executable, and where config.json goes.

The agent is a copy of vx-test-agent in <install>/bin (it trusts the CA through the
cacert.pem beside it); VX_TEST_API_URL points its default activation server at the
devserver. Cases about unwritable folders run the agent as nobody, since root ignores
permission bits."""
import collections
import json
import os
import shutil
import socket
import stat
import tempfile
import time
import unittest

from vxtest import TEST_AGENT, Agent, DevServer, make_test_ca, wait_until

NOBODY = "65534"
DESKTOP_ID = "123456789"
PRINT_ID = "#!/bin/sh\n[ \"$1\" = --get-id ] && echo %s\n" % DESKTOP_ID


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    with open(path, encoding="ascii") as f:
        return f.read()


def config_text(server_url, token):
    return '{\n  "server_url": "%s",\n  "agent_token": "%s"\n}' % (server_url, token)


class Install:
    """<root>/bin/velarix-agent with cacert.pem, and <root>/velarix.exe when given."""

    def __init__(self, ca=None, desktop=None):
        self.root = tempfile.mkdtemp(prefix="vx-enroll-")
        os.chmod(self.root, 0o755)
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin, 0o755)
        self.agent = os.path.join(self.bin, "velarix-agent")
        shutil.copy2(TEST_AGENT, self.agent)
        if ca:
            shutil.copy(ca, os.path.join(self.bin, "cacert.pem"))
        if desktop is not None:
            exe = os.path.join(self.root, "velarix.exe")
            with open(exe, "w") as f:
                f.write(desktop)
            os.chmod(exe, 0o755)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Enrollment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vx-enroll-ca-")
        os.chmod(cls.dir, 0o755)
        cls.ca, cls.cert, cls.key = make_test_ca(cls.dir)
        for p in (cls.ca, cls.cert, cls.key):
            os.chmod(p, 0o644)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- helpers ----
    def server(self, opts=(), **kw):
        s = DevServer(tls=(self.cert, self.key), https=True, opts=opts, **kw)
        self.addCleanup(s.stop)
        return s

    def install(self, **kw):
        inst = Install(ca=kw.pop("ca", self.ca), **kw)
        self.addCleanup(inst.cleanup)
        return inst

    def agent(self, inst, api_url, args=(), env=None, user=None, home=None):
        """The agent from `inst`; HOME is a new folder (0755, root's) unless given."""
        e = {"VX_TEST_API_URL": api_url, "VX_TEST_WS_URL": "wss://default-ws.example"}
        e.update(env or {})
        a = Agent(binary=inst.agent, args=args, env=e, user=user, start=False)
        self.addCleanup(a.cleanup)
        if home:
            shutil.rmtree(a.home)
            a.home = a.env["HOME"] = home
        os.chmod(a.home, 0o755)
        a.start()
        return a

    def activate(self, inst, server, code, **kw):
        a = self.agent(inst, "https://127.0.0.1:%d" % server.https_port,
                       ["--activate", code, "EXTRA"], **kw)
        rc = a.wait_exit(40)
        a.stop()
        return a, rc

    @staticmethod
    def requests(server):
        return [e for e in server.events() if e.get("event") == "activation_request"]

    @staticmethod
    def replies(server):
        return [e for e in server.events() if e.get("event") == "activation_reply"]

    def assert_line(self, agent, text):
        lines = agent.stdout_lines()
        self.assertTrue(any(text in l for l in lines), "%r not in %r" % (text, lines))

    def assert_no_secret(self, agent, token):
        for l in agent.stdout_lines() + [l for _, l in agent.err.snapshot()]:
            self.assertNotIn(token, l)
        self.assertNotIn(token, agent.log_text())

    def data_config(self, agent):
        return os.path.join(agent.home, ".local", "share", "Velarix", "config.json")

    # ---- activation by code ----
    def test_activate_with_code_then_start_the_agent(self):
        ws_port = free_port()
        server = self.server(opts=["activation_code=ABC-123", "machine_id=m-42",
                                   "ws_url=wss://localhost:%d" % ws_port],
                             extra_args=["--port", str(ws_port)])
        inst = self.install()
        # Pasted with a no-break space and an ideographic space around it.
        agent, rc = self.activate(inst, server, "\u00a0 abc-123\t\u3000")
        self.assertEqual(rc, 0, agent.stdout_lines())

        (req,) = self.requests(server)
        self.assertEqual((req["method"], req["path"]), ("POST", "/api/agent/activate-by-code"))
        self.assertEqual(req["headers"]["content-type"], "application/json")
        body = json.loads(req["body"], object_pairs_hook=collections.OrderedDict)
        self.assertEqual(list(body.items()), [
            ("code", "ABC-123"), ("hostname", socket.gethostname()),
            ("os_version", "Linux " + os.uname().release), ("platform", "linux")])
        token = json.loads(self.replies(server)[0]["body"])["agent_token"]

        path = self.data_config(agent)
        self.assertEqual(read(path), config_text("wss://localhost:%d" % ws_port, token))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assert_line(agent, "[INFO] velarix-agent: Agent activated! Config saved to %s "
                                "(Machine: m-42)" % path)
        self.assertIn("OK: agent activated, machine_id=m-42", agent.stdout_lines())
        self.assert_no_secret(agent, token)

        # The agent started afterwards connects with the issued token, which the server takes.
        run = self.agent(inst, "https://127.0.0.1:1", home=agent.home)
        conn = server.wait_event(lambda e: e.get("event") == "connected", 30)
        self.assertTrue(conn, run.stdout_lines())
        self.assertEqual(conn["target"], "/ws/agent/control?token=" + token)
        run.stop()

        # A second activation replaces the first token; an extra argument is ignored.
        again, rc = self.activate(inst, server, "ABC-123", home=agent.home)
        self.assertEqual(rc, 0)
        second = json.loads(self.replies(server)[-1]["body"])["agent_token"]
        self.assertNotEqual(second, token)
        self.assertEqual(read(path), config_text("wss://localhost:%d" % ws_port, second))

    def test_activation_refusals_and_bad_replies_write_nothing_and_exit_1(self):
        cases = [
            (["activation_code=ABC"], "xyz",
             "[ERROR] velarix-agent: Activation failed (403): Invalid or expired activation code"),
            (["activation_status=409", "activation_detail=Machine already enrolled"], "c1",
             "Activation failed (409): Machine already enrolled"),
            (["activation_status=502", "activation_body=<html><h1>Bad Gateway</h1></html>"], "c1",
             "Activation failed (502): <html><h1>Bad Gateway</h1></html>"),
            (["activation_status=500", "activation_body="], "c1", "Activation failed (500): "),
            (["activation_status=200", "activation_body=<html>welcome</html>"], "c1",
             "Connection error during activation: the server's reply (HTTP 200) is not valid JSON"),
            (["activation_status=200", 'activation_body={"machine_id": "m-1"}'], "c1",
             "Activation failed (200): the server's reply holds no agent token"),
            (["activation_status=200", 'activation_body={"agent_token": 5}'], "c1",
             "Activation failed (200): the server's reply holds no agent token"),
            ([], " \t ", "[ERROR] velarix-agent: Empty activation code"),
        ]
        inst = self.install()
        for opts, code, line in cases:
            with self.subTest(opts=opts, code=code):
                server = self.server(opts=opts)
                agent, rc = self.activate(inst, server, code)
                self.assertEqual(rc, 1)
                self.assert_line(agent, line)
                if line.endswith("(500): "):
                    self.assertTrue(any(l.endswith(line) for l in agent.stdout_lines()))
                self.assertFalse(os.path.exists(self.data_config(agent)))
                self.assertEqual(len(self.requests(server)), 0 if not code.strip() else 1)
                self.assertFalse(any(l.startswith("OK:") for l in agent.stdout_lines()))

    def test_transport_failures_are_connection_errors(self):
        other_dir = tempfile.mkdtemp(prefix="vx-enroll-ca2-")
        self.addCleanup(shutil.rmtree, other_dir, True)
        other_ca, other_cert, other_key = make_test_ca(other_dir, names=("other.example",), ips=())
        trusted = self.server()
        wrong_name = DevServer(tls=(other_cert, other_key), https=True)
        self.addCleanup(wrong_name.stop)
        # A listener that accepts and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        self.addCleanup(silent.close)
        closed = free_port()
        cases = [
            (self.install(ca=None), trusted.https_port,
             "TLS handshake with 127.0.0.1:%d failed: certificate verify failed: " % trusted.https_port),
            (self.install(ca=other_ca), wrong_name.https_port,
             "certificate verify failed: IP address mismatch"),
            (self.install(), closed, "connecting to 127.0.0.1:%d failed: Connection refused" % closed),
            (self.install(), silent.getsockname()[1], "timed out after 15 s"),
        ]
        for inst, port, text in cases:
            with self.subTest(text=text):
                start = time.monotonic()
                a = self.agent(inst, "https://127.0.0.1:%d/" % port, ["--activate", "abc"])
                self.assertEqual(a.wait_exit(40), 1)
                a.stop()
                self.assert_line(a, "[ERROR] velarix-agent: Connection error during activation: ")
                self.assert_line(a, text)
                if "timed out" in text:
                    self.assertGreater(time.monotonic() - start, 14)
                self.assertFalse(os.path.exists(self.data_config(a)))

    def test_activation_into_an_unwritable_data_directory(self):
        server = self.server()
        inst = self.install()
        agent, rc = self.activate(inst, server, "abc", user=NOBODY)  # HOME stays root's, 0755
        self.assertEqual(rc, 1)
        self.assert_line(agent, "[ERROR] velarix-agent: Permission denied writing %s. Run with sudo "
                                "if installing as system daemon." % self.data_config(agent))
        self.assertFalse(os.path.exists(self.data_config(agent)))
        token = json.loads(self.replies(server)[0]["body"])["agent_token"]
        self.assert_no_secret(agent, token)

    # ---- automatic activation ----
    def start_auto(self, server, inst, **kw):
        return self.agent(inst, "https://127.0.0.1:%d" % server.https_port, **kw)

    def test_auto_activation_writes_beside_the_executable_and_goes_on(self):
        server = self.server(opts=["kelvo_id=" + DESKTOP_ID, "machine_id=m-7"])
        inst = self.install(desktop=PRINT_ID)
        # An older config.json without a token is replaced as a whole.
        with open(os.path.join(inst.bin, "config.json"), "w") as f:
            f.write('{"server_url": "ws://old:1", "heartbeat_interval": 5}')
        agent = self.start_auto(server, inst)
        base = "https://127.0.0.1:%d" % server.https_port
        ws = "wss://127.0.0.1:%d" % server.https_port
        self.assertTrue(agent.wait_log("Server: " + ws, 30), agent.stdout_lines())
        agent.stop()

        (req,) = self.requests(server)
        self.assertEqual((req["method"], req["path"]), ("POST", "/api/agent/auto-activate"))
        self.assertEqual(req["headers"]["content-type"], "application/json")
        self.assertEqual(req["headers"]["host"], base[len("https://"):])
        body = json.loads(req["body"], object_pairs_hook=collections.OrderedDict)
        self.assertEqual(list(body.items()),
                         [("kelvo_id", DESKTOP_ID), ("hostname", socket.gethostname())])
        token = json.loads(self.replies(server)[0]["body"])["agent_token"]
        path = os.path.join(inst.bin, "config.json")
        self.assertEqual(read(path), config_text(ws, token))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        lines = agent.stdout_lines()
        order = ["No agent token configured. Starting auto-activation...",
                 "Found Kelvo ID: %s, activating..." % DESKTOP_ID,
                 "Agent activated! Config saved to %s (Machine: m-7)" % path,
                 "Velarix Security Agent starting...", "Server: " + ws]
        at = [next(i for i, l in enumerate(lines) if t in l) for t in order]
        self.assertEqual(at, sorted(at), lines)
        self.assert_no_secret(agent, token)

    def test_auto_activation_failures_retry_in_30_seconds(self):
        not_found = "[WARNING] velarix-agent: Velarix Desktop ID not found. Waiting for Desktop to be configured..."
        cases = [
            (None, [], not_found),
            ("#!/bin/sh\necho 'no id here'\n", [], not_found),
            (PRINT_ID, ["kelvo_id=999"], "[WARNING] velarix-agent: Activation failed: Unknown Kelvo ID"),
            (PRINT_ID, ["activation_status=503", "activation_body=Service Unavailable"],
             "Activation failed: Service Unavailable"),
            (PRINT_ID, ["activation_status=500", "activation_body="], "Activation failed: "),
            (PRINT_ID, ["activation_status=200", "activation_body=<html>hi</html>"],
             "[WARNING] velarix-agent: Connection error during activation: the server's reply (HTTP 200) is not valid JSON"),
            (PRINT_ID, ["activation_status=200", 'activation_body={"machine_id": 1}'],
             "Activation failed: the server's reply holds no agent token"),
            (PRINT_ID, ["activation_status=201", 'activation_body=["agent_token"]'],
             "Activation failed: the server's reply holds no agent token"),
        ]
        for desktop, opts, line in cases:
            with self.subTest(desktop=desktop, opts=opts):
                server = self.server(opts=opts)
                inst = self.install(desktop=desktop)
                agent = self.start_auto(server, inst)
                self.assertTrue(agent.wait_log("Waiting 30s before retry...", 30),
                                agent.stdout_lines())
                agent.stop()
                self.assert_line(agent, line)
                if line == "Activation failed: ":
                    self.assertTrue(any(l.endswith(line) for l in agent.stdout_lines()))
                self.assertEqual(len(self.requests(server)), 0 if line == not_found else 1)
                self.assertFalse(os.path.exists(os.path.join(inst.bin, "config.json")))
                self.assertFalse(any("Velarix Security Agent starting" in l
                                     for l in agent.stdout_lines()))

    def test_auto_activation_falls_back_to_the_data_directory_then_gives_up(self):
        server = self.server(opts=["machine_id=m-9"])
        inst = self.install(desktop=PRINT_ID)  # bin is root's 0755: nobody cannot write it
        primary = os.path.join(inst.bin, "config.json")
        ws = "wss://127.0.0.1:%d" % server.https_port

        # The data directory is writable: the file lands there (APPDATA means nothing on
        # Linux, even when it names a writable folder), and the loader reads it on.
        home = tempfile.mkdtemp(prefix="vx-enroll-home-")
        self.addCleanup(shutil.rmtree, home, True)
        appdata = tempfile.mkdtemp(prefix="vx-enroll-appdata-")
        self.addCleanup(shutil.rmtree, appdata, True)
        for p in (home, appdata):
            os.chown(p, int(NOBODY), int(NOBODY))
        agent = self.start_auto(server, inst, user=NOBODY, env={"APPDATA": appdata}, home=home)
        self.assertTrue(agent.wait_log("Server: " + ws, 30), agent.stdout_lines())
        agent.stop()
        fallback = os.path.join(home, ".local", "share", "Velarix", "config.json")
        self.assert_line(agent, "[WARNING] velarix-agent: Permission denied: %s, trying AppData "
                                "fallback..." % primary)
        self.assert_line(agent, "Agent activated! Config saved to %s (Machine: m-9)" % fallback)
        self.assertFalse(any("Agent token not configured" in l for l in agent.stdout_lines()))
        token = json.loads(self.replies(server)[0]["body"])["agent_token"]
        self.assertEqual(read(fallback), config_text(ws, token))
        self.assertEqual(stat.S_IMODE(os.stat(fallback).st_mode), 0o600)
        self.assertFalse(os.path.exists(primary))
        self.assertEqual(os.listdir(appdata), [])
        self.assert_no_secret(agent, token)

        # A restart finds the token: no second activation, no new token.
        again = self.start_auto(server, inst, user=NOBODY, env={"APPDATA": appdata}, home=home)
        self.assertTrue(again.wait_log("Server: " + ws, 30), again.stdout_lines())
        again.stop()
        self.assertFalse(any("auto-activation" in l for l in again.stdout_lines()))
        self.assertEqual(len(self.requests(server)), 1)
        self.assertEqual(read(fallback), config_text(ws, token))

        # Neither location writable: three messages, nothing written, another try in 30 s.
        agent = self.start_auto(server, inst, user=NOBODY)  # HOME is root's, 0755
        self.assertTrue(agent.wait_log("Waiting 30s before retry...", 30), agent.stdout_lines())
        agent.stop()
        lines = agent.stdout_lines()
        want = ["[WARNING] velarix-agent: Permission denied: %s, trying AppData fallback..." % primary,
                "[ERROR] velarix-agent: Failed to save config to %s: "
                % os.path.join(agent.home, ".local", "share", "Velarix", "config.json"),
                "[ERROR] velarix-agent: Could not save config to any location",
                "[INFO] velarix-agent: Waiting 30s before retry..."]
        at = [next((i for i, l in enumerate(lines) if w in l), -1) for w in want]
        self.assertNotIn(-1, at, lines)
        self.assertEqual(at, sorted(at), lines)
        self.assertIn("Permission denied", lines[at[1]])
        self.assertFalse(os.path.exists(os.path.join(agent.home, ".local")))
        self.assertFalse(os.path.exists(primary))

if __name__ == "__main__":
    unittest.main()
