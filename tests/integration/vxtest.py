"""Helpers for the integration tests: run velarix-devserver and the agent on loopback."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VX_BUILD_DIR") or os.path.join(ROOT, "build")
AGENT = os.path.join(BUILD, "velarix-agent")
TEST_AGENT = os.path.join(BUILD, "tests", "vx-test-agent")
DEVSERVER = os.path.join(BUILD, "velarix-devserver")
# Sanitizer builds run several times slower: every wait below is stretched by this factor
# (tests/CMakeLists.txt sets it per build; 1 otherwise).
SLOWDOWN = float(os.environ.get("VX_TEST_SLOWDOWN") or 1)


def wait_until(pred, timeout, interval=0.05):
    """Polls pred() until it returns something true or the time is up; returns its value."""
    end = time.monotonic() + timeout * SLOWDOWN
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            return value
        time.sleep(interval)


class _Reader:
    """Collects the lines a child writes, with the time each arrived."""

    def __init__(self, stream):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            with self._lock:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def join(self, timeout=5):
        self._thread.join(timeout)


def make_test_ca(folder, names=("localhost",), ips=("127.0.0.1",)):
    """A throw-away CA and a server certificate signed by it; returns (ca, cert, key) paths."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "ext.cnf")
    alt = ",".join(["DNS:" + n for n in names] + ["IP:" + i for i in ips])
    with open(ext, "w") as f:
        f.write("subjectAltName=" + alt + "\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Velarix Test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


class DevServer:
    def __init__(self, tokens=("test-token",), tls=None, close_after_accept=False, https=False,
                 opts=(), extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="vx-devserver-")
        ports_file = os.path.join(self.dir, "ports.json")
        args = [DEVSERVER, "--port", "0", "--http-port", "0", "--ports-file", ports_file]
        for t in tokens:
            args += ["--token", t]
        if tls:
            args += ["--tls-cert", tls[0], "--tls-key", tls[1]]
            if https:
                args += ["--https-port", "0"]
        if close_after_accept:
            args.append("--close-after-accept")
        for o in opts:
            args += ["--opt", o]
        args += list(extra_args)
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = _Reader(self.proc.stdout)
        if not wait_until(lambda: os.path.exists(ports_file), 20):
            self.stop()
            raise RuntimeError("devserver did not start: " + self.proc.stderr.read().decode())
        with open(ports_file) as f:
            ports = json.load(f)
        self.ws_port = ports["ws_port"]
        self.http_port = ports["http_port"]
        self.https_port = ports.get("https_port")
        scheme = "wss" if tls else "ws"
        self.url = "%s://%s:%d" % (scheme, "localhost" if tls else "127.0.0.1", self.ws_port)

    # ---- what the server printed ----
    def events(self):
        out = []
        for t, line in self.out.snapshot():
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            obj["_at"] = t
            out.append(obj)
        return out

    def messages(self, type_=None, conn=None):
        return [e for e in self.events() if isinstance(e.get("message"), dict)
                and (type_ is None or e["message"].get("type") == type_)
                and (conn is None or e.get("conn") == conn)]

    def wait_event(self, pred, timeout=20):
        return wait_until(lambda: next((e for e in self.events() if pred(e)), None), timeout)

    def wait_messages(self, type_, count, timeout=20, conn=None):
        return wait_until(lambda: (lambda m: m if len(m) >= count else None)(
            self.messages(type_, conn)), timeout) or self.messages(type_, conn)

    def connections(self):
        return [e for e in self.events() if e.get("event") == "connected"]

    # ---- control endpoint ----
    def post(self, path, body=b"", timeout=60):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.http_port, path), data=body,
                                     method="POST")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def tool(self, name, params=None, conn="latest", timeout=60):
        body = b"" if params is None else json.dumps(params).encode()
        status, reply = self.post("/agents/%s/tools/%s?timeout=%d" % (conn, name, timeout), body,
                                  timeout=timeout + 10)
        if status != 200:
            raise AssertionError("tool %s: HTTP %d %r" % (name, status, reply))
        # The server prints the result before it answers, but our reader of its output may
        # not have taken that line in yet: wait for it, so counts taken next include it.
        needle = '"request_id": %s' % json.dumps(reply.get("request_id"))
        wait_until(lambda: any(needle in l and '"tool_result"' in l
                               for _, l in self.out.snapshot()[-64:]), 10, interval=0.005)
        return reply

    def send(self, text, conn="latest"):
        return self.post("/agents/%s/send" % conn, text)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            s.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Agent:
    """The agent binary, run with HOME in a temp folder (its log goes there)."""

    def __init__(self, server_url=None, token=None, env=None, binary=TEST_AGENT, install=False,
                 files=None, args=(), user=None, start=True, wrapper=()):
        self.home = tempfile.mkdtemp(prefix="vx-home-")
        self.binary = binary
        if install or files:
            self.install_dir = tempfile.mkdtemp(prefix="vx-install-")
            self.binary = os.path.join(self.install_dir, os.path.basename(binary))
            shutil.copy2(binary, self.binary)
            for name, content in (files or {}).items():
                mode = "wb" if isinstance(content, bytes) else "w"
                with open(os.path.join(self.install_dir, name), mode) as f:
                    f.write(content)
        else:
            self.install_dir = None
        e = {k: v for k, v in os.environ.items() if not k.startswith("VX_")}
        e["HOME"] = self.home
        if server_url is not None:
            e["VX_SERVER_URL"] = server_url
        if token is not None:
            e["VX_AGENT_TOKEN"] = token
        e.update(env or {})
        self.env = e
        self.args = list(args)
        self.user = user
        self.wrapper = list(wrapper)  # a program the agent runs under (strace, say)
        self.proc = None
        if start:
            self.start()

    def start(self):
        cmd = self.wrapper + [self.binary] + self.args
        if self.user:
            cmd = ["setpriv", "--reuid", self.user, "--regid", self.user, "--clear-groups"] + cmd
        self.proc = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = _Reader(self.proc.stdout)
        self.err = _Reader(self.proc.stderr)

    @property
    def log_path(self):
        return os.path.join(self.home, ".local", "share", "Velarix", "agent.log")

    def stdout_lines(self):
        return [l for _, l in self.out.snapshot()]

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=20, count=1):
        """Waits until `text` has appeared `count` times on standard output."""
        return wait_until(lambda: sum(text in l for l in self.stdout_lines()) >= count, timeout)

    def lines_with(self, text):
        return [(t, l) for t, l in self.out.snapshot() if text in l]

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout * SLOWDOWN)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.join()
        self.err.join()
        return self.proc.returncode

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout * SLOWDOWN)
        except subprocess.TimeoutExpired:
            return None

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for p in (self.home, self.install_dir):
            if p:
                shutil.rmtree(p, ignore_errors=True)


class ConnectedAgentTestCase(unittest.TestCase):
    """One velarix-devserver and one agent connected to it for the whole class; TOKEN names
    the enrolment token the class uses."""
    TOKEN = None

    @classmethod
    def make_agent(cls, server_url):
        """The agent of the class, started; a class changes its binary, user or environment."""
        return Agent(server_url, cls.TOKEN, binary=AGENT)

    @classmethod
    def setUpClass(cls):
        cls.server = DevServer(tokens=[cls.TOKEN])
        cls.agent = cls.make_agent(cls.server.url)
        if not cls.server.wait_messages("system_info", 1):
            lines = cls.agent.stdout_lines()
            cls.tearDownClass()
            raise AssertionError("agent did not connect: %r" % lines)

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.server.stop()
        cls.agent.cleanup()
