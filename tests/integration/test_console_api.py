"""The routes behind velarix-devserver's browser console, against the test agent and a
scripted agent on loopback: the agent records, the bounded heartbeat history, the event
stream and its client bound, the tool envelope, and the refusal of other hosts and origins."""
import base64
import http.client
import json
import os
import signal
import socket
import threading
import time
import unittest

from vxtest import Agent, DevServer, wait_until

TOKEN = "console-token"


def strict_json(text):
    """JSON as a browser reads it: NaN and Infinity are not JSON there."""
    def refuse(name):
        raise ValueError("not JSON for a browser: " + name)
    return json.loads(text, parse_constant=refuse)


def get(server, path, headers=None, method="GET", body=None):
    c = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=30)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


class EventStream:
    """A client of /console/events: its events as (name, data) in arrival order."""

    def __init__(self, server):
        self.sock = socket.create_connection(("127.0.0.1", server.http_port), timeout=60)
        self.sock.sendall(b"GET /console/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.file = self.sock.makefile("rb")
        self.status = int(self.file.readline().split()[1])
        while self.file.readline() not in (b"\r\n", b""):
            pass
        self.events = []
        self._lock = threading.Lock()
        if self.status == 200:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        name = None
        try:
            for raw in self.file:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    with self._lock:
                        self.events.append((name, strict_json(line[6:])))
        except (OSError, ValueError):
            pass

    def wait(self, pred, timeout=20):
        def find():
            with self._lock:
                return next((d for n, d in self.events if pred(n, d)), None)
        return wait_until(find, timeout)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # also ends the reading thread's wait
        except OSError:
            pass
        self.file.close()
        self.sock.close()


class ScriptedAgent:
    """Opens the control channel by hand and sends the given texts as text frames."""

    def __init__(self, server, texts):
        self.sock = socket.create_connection(("127.0.0.1", server.ws_port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws/agent/control?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (TOKEN, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(4096)
        assert head.startswith(b"HTTP/1.1 101"), head
        for t in texts:
            self.sock.sendall(self._frame(t.encode()))

    @staticmethod
    def _frame(payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big"))
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def close(self):
        self.sock.close()


class ConsoleWithAgent(unittest.TestCase):
    """One server (heartbeat history cut to 3 seconds) and the test agent beating every second."""

    @classmethod
    def setUpClass(cls):
        cls.server = DevServer(tokens=[TOKEN], opts=["console_history_seconds=3"])
        cls.stream = EventStream(cls.server)
        cls.agent = Agent(cls.server.url, TOKEN, env={"VX_HEARTBEAT_INTERVAL": "1"})
        if not cls.server.wait_messages("heartbeat", 1):
            raise AssertionError("agent did not connect: %r" % cls.agent.stdout_lines())

    @classmethod
    def tearDownClass(cls):
        cls.stream.close()
        cls.agent.stop()
        cls.server.stop()
        cls.agent.cleanup()

    def test_records_snapshot_and_a_history_bounded_in_time(self):
        status, text = get(self.server, "/console/agents")
        self.assertEqual(status, 200)
        row = strict_json(text)["agents"][0]
        snapshot = self.server.messages("system_info")[0]["message"]["data"]
        self.assertEqual((row["conn"], row["state"], row["hostname"], row["os_version"], row["address"]),
                         (1, "connected", snapshot["hostname"], snapshot["os_version"], "127.0.0.1"))
        self.assertNotIn("target", row)  # it holds the token
        self.server.wait_messages("heartbeat", 6, timeout=30)
        status, text = get(self.server, "/console/agents/1")
        detail = strict_json(text)
        self.assertEqual(detail["snapshot"], snapshot)
        self.assertEqual(detail["history_seconds"], 3)
        now = time.time()
        points = detail["history"]
        self.assertTrue(points)
        self.assertLessEqual(len(points), 5)
        for t, cpu, ram in points:
            self.assertGreater(t, now - 4)
            self.assertIsInstance(cpu, (int, float))
            self.assertIsInstance(ram, (int, float))
        self.assertEqual(detail["last_heartbeat"], points[-1][0])
        for path in ("/console/agents/7", "/console/agents/x", "/console/agents/-1"):
            self.assertEqual(get(self.server, path)[0], 404, path)

    def test_stream_opens_with_the_list_and_carries_agent_and_heartbeat_events(self):
        self.assertTrue(self.stream.wait(lambda n, d: True))
        name, first = self.stream.events[0]
        self.assertEqual(name, "agents")
        self.assertEqual(first["agents"], [])  # it was opened before the agent came
        self.assertTrue(self.stream.wait(lambda n, d: n == "agent" and d["has_snapshot"]))
        beat = self.stream.wait(lambda n, d: n == "heartbeat")
        self.assertEqual(sorted(beat), ["conn", "cpu_percent", "ram_percent", "time"])
        # A client that comes later gets the agent in its first event.
        late = EventStream(self.server)
        self.addCleanup(late.close)
        hello = late.wait(lambda n, d: n == "agents")
        self.assertEqual([a["conn"] for a in hello["agents"]], [1])

    def test_tool_envelope_and_tool_events(self):
        status, text = get(self.server, "/console/agents/1/tools/test_echo", method="POST",
                           body=json.dumps({"x": [1, "two"]}))
        self.assertEqual(status, 200)
        run = strict_json(text)
        self.assertEqual(list(run), ["request_id", "tool_name", "outcome", "duration_ms", "result"])
        self.assertRegex(run["request_id"], r"^dev-\d+$")
        self.assertEqual((run["tool_name"], run["outcome"], run["result"]),
                         ("test_echo", "ok", {"params": {"x": [1, "two"]}}))
        self.assertGreaterEqual(run["duration_ms"], 0)
        rid = run["request_id"]
        self.assertTrue(self.stream.wait(lambda n, d: n == "tool" and d["request_id"] == rid
                                         and d["outcome"] == "running"))
        done = self.stream.wait(lambda n, d: n == "tool" and d["request_id"] == rid
                                and d["outcome"] == "ok")
        self.assertEqual(done["duration_ms"], run["duration_ms"])

        status, text = get(self.server, "/console/agents/1/tools/test_sleep?timeout=0.3",
                           method="POST", body='{"seconds": 2}')
        self.assertEqual(strict_json(text)["outcome"], "timeout")
        self.assertEqual(strict_json(text)["result"], None)
        status, text = get(self.server, "/console/agents/1/tools/test_echo", method="POST", body="{")
        self.assertEqual(status, 400)
        self.assertEqual(get(self.server, "/console/agents/9/tools/test_echo", method="POST")[0], 404)

    def test_chat_sent_by_any_route_is_an_event(self):
        self.server.post("/agents/1/chat", {"sender_name": "Ops", "content": "from http"})
        self.server.proc.stdin.write(b"chat 1 from stdin\n")
        self.server.proc.stdin.flush()
        for content, sender in (("from http", "Ops"), ("from stdin", "Admin")):
            e = self.stream.wait(lambda n, d: n == "chat" and d["message"]["content"] == content)
            self.assertTrue(e, content)
            self.assertEqual((e["conn"], e["message"]["sender_name"]), (1, sender))

    def test_other_hosts_and_foreign_origins_are_refused(self):
        port = self.server.http_port
        cases = [
            # (method, path, headers, expected status)
            ("GET", "/agents", {"Host": "evil.example:%d" % port}, 403),
            ("GET", "/", {"Host": "rebound.example"}, 403),
            ("GET", "/console/events", {"Host": "rebound.example"}, 403),
            ("GET", "/", {"Host": "localhost:%d" % port}, 200),
            ("GET", "/", {"Host": "[::1]:%d" % port}, 200),
            ("POST", "/agents/1/chat", {"Origin": "http://evil.example"}, 403),
            ("POST", "/agents/1/chat", {"Origin": "null"}, 403),
            ("POST", "/agents/1/chat", {"Origin": "http://127.0.0.1:%d" % port}, 200),
            ("POST", "/agents/1/chat", {}, 200),
        ]
        body = json.dumps({"content": "origin check"})
        for method, path, headers, expected in cases:
            status, _ = get(self.server, path, headers=headers, method=method,
                            body=body if method == "POST" else None)
            self.assertEqual(status, expected, (method, path, headers))
        # The server prints what it sent from its own thread, and the test reads that output
        # from another: wait for the two lines instead of reading once.
        def sent():
            return [e for e in self.server.events() if "origin check" in e.get("sent", "")]
        wait_until(lambda: len(sent()) >= 2, 20)
        self.assertEqual(len(sent()), 2)  # only the two accepted posts reached the agent


class ConsoleEdges(unittest.TestCase):
    def setUp(self):
        self.server = DevServer(tokens=[TOKEN])
        self.addCleanup(self.server.stop)

    def test_page_and_files_are_served_with_their_types_and_policy(self):
        for path, kind in (("/", "text/html"), ("/assets/console.js", "text/javascript"),
                           ("/assets/console.css", "text/css")):
            c = http.client.HTTPConnection("127.0.0.1", self.server.http_port, timeout=30)
            c.request("GET", path)
            r = c.getresponse()
            body = r.read()
            self.assertEqual(r.status, 200, path)
            self.assertTrue(r.getheader("Content-Type").startswith(kind), path)
            self.assertIn("script-src 'self'", r.getheader("Content-Security-Policy"))
            self.assertGreater(len(body), 100)
            c.close()
        self.assertEqual(get(self.server, "/assets/../main.cpp")[0], 404)
        self.assertEqual(get(self.server, "/assets/nothing.js")[0], 404)
        status, text = get(self.server, "/console/tools")
        names = [t["name"] for t in strict_json(text)]
        self.assertEqual(len(names), 20)
        self.assertEqual(names[:2], ["system_info", "list_processes"])

    def test_values_a_browser_cannot_read_are_sent_as_text(self):
        agent = ScriptedAgent(self.server, [
            '{"type": "system_info", "data": {"hostname": 12, "cpu_percent": NaN, '
            '"disks": [{"x": -Infinity}]}}',
            '{"type": "heartbeat", "data": {"cpu_percent": NaN, "ram_percent": "7"}}',
            '{"type": 5}',
            '{"type": "heartbeat", "data": {"cpu_percent": 1.5, "ram_percent": 2}}',
        ])
        self.addCleanup(agent.close)
        self.assertTrue(wait_until(lambda: len(self.server.messages("heartbeat")) == 2, 20))
        status, text = get(self.server, "/console/agents/1")
        detail = strict_json(text)
        self.assertEqual(detail["hostname"], "12")
        self.assertEqual(detail["snapshot"]["cpu_percent"], "NaN")
        self.assertEqual(detail["snapshot"]["disks"], [{"x": "-Infinity"}])
        self.assertEqual([p[1:] for p in detail["history"]], [[None, None], [1.5, 2]])

    def test_first_snapshot_is_kept_and_the_public_address_joins_it(self):
        agent = ScriptedAgent(self.server, [
            '{"type": "system_info", "data": {"hostname": "first"}}',
            '{"type": "system_info", "data": {"ip_public": "203.0.113.9"}}',
            '{"type": "system_info", "data": {"hostname": "second"}}',
        ])
        self.addCleanup(agent.close)
        self.assertTrue(wait_until(lambda: len(self.server.messages("system_info")) == 3, 20))
        detail = strict_json(get(self.server, "/console/agents/1")[1])
        self.assertEqual((detail["hostname"], detail["ip_public"], detail["snapshot"]),
                         ("first", "203.0.113.9", {"hostname": "first"}))
        agent.close()
        closed = wait_until(lambda: strict_json(get(self.server, "/console/agents")[1])
                            ["agents"][0]["state"] == "closed", 20)
        self.assertTrue(closed)

    def test_close_is_bounded_when_the_agent_never_answers(self):
        agent = ScriptedAgent(self.server, ['{"type": "system_info", "data": {}}'])
        self.addCleanup(agent.close)
        self.assertTrue(self.server.wait_messages("system_info", 1))
        start = time.monotonic()
        self.assertEqual(self.server.post("/agents/1/close", timeout=60), (200, {"closed": True}))
        self.assertLess(time.monotonic() - start, 30)
        self.assertTrue(self.server.wait_event(lambda e: e.get("event") == "closed"))
        row = strict_json(get(self.server, "/console/agents")[1])["agents"][0]
        self.assertEqual(row["state"], "closed")

    def test_stops_cleanly_with_an_agent_a_stream_client_and_a_request_waiting(self):
        stream = EventStream(self.server)
        self.addCleanup(stream.close)
        agent = ScriptedAgent(self.server, ['{"type": "system_info", "data": {}}'])
        self.addCleanup(agent.close)
        self.assertTrue(stream.wait(lambda n, d: n == "agent" and d["has_snapshot"]))
        # The scripted agent never answers: the request waits for its result when the stop comes.
        waiting = threading.Thread(target=lambda: self._post_ignoring_the_end(
            "/agents/1/tools/check_disk_usage?timeout=120"), daemon=True)
        waiting.start()
        self.assertTrue(self.server.wait_event(lambda e: "execute_tool" in e.get("sent", "")))
        start = time.monotonic()
        self.server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.proc.wait(30), 0, self.server.proc.stderr.read().decode())
        self.assertLess(time.monotonic() - start, 5)
        # The connection's task was cancelled and ran to its end (it reports the close),
        # rather than being dropped with the loop.
        self.assertTrue(self.server.wait_event(
            lambda e: e.get("event") == "closed" and e.get("conn") == 1, timeout=10))
        waiting.join(10)
        self.assertFalse(waiting.is_alive())

    def _post_ignoring_the_end(self, path):
        try:
            self.server.post(path, {}, timeout=60)
        except (OSError, http.client.HTTPException):
            pass  # the server went away with the request

    def test_event_stream_clients_are_bounded(self):
        streams = [EventStream(self.server) for _ in range(16)]
        try:
            self.assertEqual([s.status for s in streams], [200] * 16)
            extra = EventStream(self.server)
            self.assertEqual(extra.status, 503)
            extra.close()
            streams.pop().close()
            # The server notices the closed client and takes a new one.
            def accepted():
                s = EventStream(self.server)
                if s.status == 200:
                    streams.append(s)
                    return True
                s.close()
                return False
            self.assertTrue(wait_until(accepted, 10, interval=0.2))
        finally:
            for s in streams:
                s.close()

    def test_a_request_ends_when_its_agent_goes(self):
        agent = Agent(self.server.url, TOKEN)
        self.addCleanup(agent.cleanup)
        self.assertTrue(self.server.wait_messages("system_info", 1))
        result = {}

        def run():
            result["reply"] = self.server.post("/agents/1/tools/test_sleep?timeout=120",
                                               {"seconds": 60}, timeout=130)
            result["at"] = time.monotonic()
        t = threading.Thread(target=run)
        t.start()
        self.assertTrue(wait_until(lambda: any("test_sleep" in e.get("sent", "")
                                               for e in self.server.events()), 20))
        stopped = time.monotonic()
        agent.stop()
        t.join(60)
        self.assertEqual(result["reply"], (504, {"error": "no tool_result"}))
        self.assertLess(result["at"] - stopped, 60)  # not the 120-second time-out


if __name__ == "__main__":
    unittest.main()
