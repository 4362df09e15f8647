"""The agent's control channel against velarix-devserver on loopback."""
import json
import math
import os
import re
import socket
import shutil
import signal
import tempfile
import time
import unittest

from vxtest import AGENT, Agent, DevServer, make_test_ca, wait_until
import vxtest

TOKEN = "tok en&x=1"  # characters that are special in a URL query, and a space


class ConnectedAgent(unittest.TestCase):
    """One server and one agent with one-second heartbeats, shared by the tests below."""

    @classmethod
    def setUpClass(cls):
        cls.server = DevServer(tokens=[TOKEN])
        cls.agent = Agent(cls.server.url, TOKEN, env={"VX_HEARTBEAT_INTERVAL": "1"})
        if not cls.server.wait_messages("heartbeat", 1):
            raise AssertionError("agent did not connect: %r" % cls.agent.stdout_lines())

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.server.stop()
        cls.agent.cleanup()

    def test_url_carries_the_token_unencoded_except_space(self):
        conn = self.server.connections()[0]
        # '&' and '=' stay as they are; the space cannot stand in a request line.
        self.assertEqual(conn["target"], "/ws/agent/control?token=tok%20en&x=1")

    def test_first_message_is_the_snapshot_then_heartbeats_every_second(self):
        msgs = [e["message"] for e in self.server.events() if "message" in e and e["conn"] == 1]
        self.assertEqual(msgs[0]["type"], "system_info")
        self.assertEqual(list(msgs[0]["data"])[:2], ["hostname", "os_version"])
        self.assertEqual(msgs[0]["data"]["agent_version"], "2.17.0")
        beats = self.server.wait_messages("heartbeat", 4, conn=1)
        self.assertGreaterEqual(len(beats), 4)
        # Arrival times jitter on a loaded machine (a late beat is followed by one on
        # time), so the period is checked on average and each gap only loosely.
        gaps = [b["_at"] - a["_at"] for a, b in zip(beats, beats[1:])]
        mean = (beats[-1]["_at"] - beats[0]["_at"]) / (len(beats) - 1)
        self.assertGreater(mean, 0.5)
        self.assertLess(mean, 3.0 * vxtest.SLOWDOWN)
        for g in gaps:
            self.assertLess(g, 3.0 * vxtest.SLOWDOWN)
        self.assertEqual(beats[0]["message"]["type"], "heartbeat")
        self.assertEqual(list(beats[0]["message"]["data"]),
                         ["cpu_percent", "ram_used_gb", "ram_percent", "uptime_seconds"])

    def test_request_ids_of_any_type_are_echoed_and_params_default_to_empty(self):
        cases = [
            ('"r-1"', '{"a": [1, "x"]}', "r-1", {"a": [1, "x"]}),
            ("42", None, 42, {}),
            ('{"k": [1, 2]}', "null", {"k": [1, 2]}, {}),
            ("[1, null]", "[]", [1, None], {}),
            ("3.5", "0", 3.5, {}),
            ("null", '""', None, {}),
            (None, "false", None, {}),
        ]
        for rid, params, want_id, want_params in cases:
            msg = '{"type": "execute_tool", "tool_name": "test_echo"'
            if rid is not None:
                msg += ', "request_id": ' + rid
            if params is not None:
                msg += ', "params": ' + params
            msg += "}"
            before = len(self.server.messages("tool_result"))
            self.server.send(msg)
            results = self.server.wait_messages("tool_result", before + 1)
            self.assertEqual(results[before]["message"],
                             {"type": "tool_result", "request_id": want_id,
                              "result": {"params": want_params}}, msg)

    def test_tool_round_trip_and_unknown_tools(self):
        reply = self.server.tool("test_echo", {"x": "\u00e9\U0001F600"})
        self.assertEqual(reply["result"], {"params": {"x": "\u00e9\U0001F600"}})
        self.assertEqual(self.server.tool("no_such_tool")["result"],
                         {"error": "Unknown tool: no_such_tool"})
        before = len(self.server.messages("tool_result"))
        self.server.send('{"type": "execute_tool", "request_id": "nameless"}')
        res = self.server.wait_messages("tool_result", before + 1)[before]["message"]
        self.assertEqual(res["result"], {"error": "Unknown tool: None"})

    def test_bad_messages_are_logged_and_skipped(self):
        cases = [
            ("{not json", "[ERROR] velarix-agent: Invalid JSON received"),
            ("[1, 2]", "[ERROR] velarix-agent: Error handling message: "),
            ('"just text"', "[ERROR] velarix-agent: Error handling message: "),
            ('{"type": "bogus"}', "[WARNING] velarix-agent: Unknown message type: bogus"),
            ('{"no_type": 1}', "[WARNING] velarix-agent: Unknown message type: None"),
            ('{"type": "chat_message", "content": 5}', "Error handling message: "),
        ]
        for text, line in cases:
            n = len(self.agent.lines_with(line))
            self.server.send(text)
            self.assertTrue(self.agent.wait_log(line, count=n + 1), (text, line))
        acks = len(self.agent.stdout_lines())
        self.server.send('{"type": "heartbeat_ack"}')
        # still connected and answering, and the ack wrote nothing
        self.assertEqual(self.server.tool("test_echo")["result"], {"params": {}})
        self.assertFalse(any("heartbeat_ack" in l for l in self.agent.stdout_lines()[acks:]))
        self.assertEqual(len(self.server.connections()), 1)

    def test_chat_lines(self):
        content = "".join(chr(ord("a") + i % 26) for i in range(120))
        status, _ = self.server.post("/agents/latest/chat", {"content": content})
        self.assertEqual(status, 200)
        self.assertTrue(self.agent.wait_log("Chat from Admin: " + content[:100]))
        lines = [l for l in self.agent.stdout_lines() if "Chat " in l]
        self.assertTrue(any(l.endswith("Chat message from Admin: " + content[:50]) for l in lines))
        self.assertTrue(any(l.endswith("Chat from Admin: " + content[:100]) for l in lines))
        self.server.post("/agents/latest/chat", {"sender_name": "Eve", "content": "hi"})
        self.assertTrue(self.agent.wait_log("Chat from Eve: hi"))

    def test_line_layout_and_token_never_written(self):
        line = next(l for l in self.agent.stdout_lines() if l.endswith(": Agent starting..."))
        self.assertRegex(line, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] velarix-agent: "
                               r"Agent starting\.\.\.$")
        self.assertIn("Control channel connected to " + self.server.url,
                      "\n".join(self.agent.stdout_lines()))
        for text in ("\n".join(self.agent.stdout_lines()), self.agent.log_text()):
            self.assertNotIn(TOKEN, text)
            self.assertNotIn("tok en", text)
            self.assertNotIn("tok%20en", text)
        self.assertIn("Agent starting...", self.agent.log_text())


    def test_server_text_in_log_lines_cannot_forge_a_line(self):
        self.server.post("/agents/latest/chat",
                         {"sender_name": "Eve\nX", "content": "hi\nFAKE [ERROR] forged\r\x1b[2J"})
        self.assertTrue(self.agent.wait_log("Chat from Eve\\nX: hi\\nFAKE [ERROR] forged\\r\\x1b[2J"))
        self.assertTrue(self.agent.wait_log("Chat message from Eve\\nX: hi\\nFAKE"))
        self.assertFalse(any(l.startswith("FAKE") for l in self.agent.stdout_lines()))
        self.assertNotIn("\nFAKE", self.agent.log_text())

    def test_values_read_as_the_server_writes_them(self):
        big = 2 ** 70
        before = len(self.server.messages("tool_result"))
        self.server.send('{"type": "execute_tool", "tool_name": "test_echo", "request_id": %d, '
                         '"params": {"x": NaN, "y": -Infinity, "z": -%d}}' % (big, big))
        res = self.server.wait_messages("tool_result", before + 1)[before]["message"]
        self.assertEqual(res["request_id"], big)
        self.assertIsInstance(res["request_id"], int)
        self.assertTrue(math.isnan(res["result"]["params"]["x"]))
        self.assertEqual(res["result"]["params"]["y"], float("-inf"))
        self.assertEqual(res["result"]["params"]["z"], -big)

    def test_deeply_nested_message_is_an_error_not_a_crash(self):
        line = "Error handling message: maximum nesting depth exceeded"
        for text in ("[" * 100000 + "]" * 100000,
                     '{"type": "execute_tool", "params": ' + "[" * 100000 + "]" * 100000 + "}",
                     '{"type": ' * 60000 + "1" + "}" * 60000):
            n = len(self.agent.lines_with(line))
            self.server.send(text)
            self.assertTrue(self.agent.wait_log(line, count=n + 1), text[:40])
        self.assertEqual(self.server.tool("test_echo")["result"], {"params": {}})
        self.assertIsNone(self.agent.proc.poll())


class Slots(unittest.TestCase):
    def test_at_most_three_tools_run_at_once(self):
        server = DevServer()
        agent = Agent(server.url, "test-token")
        try:
            self.assertTrue(server.wait_messages("heartbeat", 1))
            for i in range(4):
                server.send(json.dumps({"type": "execute_tool", "request_id": i,
                                        "tool_name": "test_sleep", "params": {"seconds": 2}}))
            self.assertTrue(agent.wait_log("Executing tool: test_sleep (request: 3)"))
            starts = [t for t, _ in agent.lines_with("Executing tool: test_sleep")]
            self.assertLess(starts[-1] - starts[0], 1.5)  # all four logged before waiting
            results = server.wait_messages("tool_result", 4, timeout=30)
            by_id = {r["message"]["request_id"]: r["_at"] for r in results}
            first_three = [by_id[i] for i in range(3)]
            self.assertLess(max(first_three) - min(first_three), 1.0)
            # the fourth waited for a slot, so it ends about one run after the others
            self.assertGreater(by_id[3] - max(first_three), 1.2)
        finally:
            agent.stop()
            server.stop()
            agent.cleanup()


def retry_delays(agent):
    return [int(m.group(1)) for l in agent.stdout_lines()
            for m in [re.search(r"(?:retrying|reconnecting) in (-?\d+)s", l)] if m]


class Backoff(unittest.TestCase):
    def test_rejected_token_backs_off_to_the_ceiling(self):
        server = DevServer(tokens=["right"])
        agent = Agent(server.url, "wrong", env={"VX_RECONNECT_DELAY": "1",
                                                "VX_MAX_RECONNECT_DELAY": "4"})
        try:
            wait_until(lambda: len(retry_delays(agent)) >= 5, 20)
            self.assertEqual(retry_delays(agent)[:5], [1, 2, 4, 4, 4])
            self.assertIn("Connection error: server rejected WebSocket connection: HTTP 403, "
                          "retrying in 1s", "\n".join(agent.stdout_lines()))
            rejected = [e for e in server.events() if e.get("event") == "rejected"]
            self.assertEqual(rejected[0]["status"], 403)
            self.assertNotIn("wrong", "\n".join(agent.stdout_lines()))
        finally:
            agent.stop()
            server.stop()
            agent.cleanup()

    def test_accept_then_close_keeps_the_first_delay(self):
        server = DevServer(close_after_accept=True)
        # the heartbeat loop notices the close at its next send, so keep it short
        agent = Agent(server.url, "test-token", env={"VX_RECONNECT_DELAY": "1",
                                                     "VX_HEARTBEAT_INTERVAL": "1"})
        try:
            self.assertTrue(wait_until(lambda: len(server.connections()) >= 4, 20))
            conns = [c["_at"] for c in server.connections()]
            for a, b in zip(conns, conns[1:]):
                self.assertLess(b - a, 4.5)
            self.assertTrue(all(d == 1 for d in retry_delays(agent)), retry_delays(agent))
        finally:
            agent.stop()
            server.stop()
            agent.cleanup()

    def test_unresolvable_host_is_a_network_error_capped_at_ten(self):
        agent = Agent("ws://velarix-agent-test.invalid:3610", "test-token",
                      env={"VX_RECONNECT_DELAY": "3", "VX_MAX_RECONNECT_DELAY": "60"})
        try:
            wait_until(lambda: len(retry_delays(agent)) >= 3, 20)
            self.assertEqual(retry_delays(agent)[:3], [3, 6, 10])
        finally:
            agent.stop()
            agent.cleanup()


class Faults(unittest.TestCase):
    def test_oversized_message_ends_the_connection_and_is_retried(self):
        server = DevServer()
        agent = Agent(server.url, "test-token", env={"VX_RECONNECT_DELAY": "1"})
        try:
            self.assertTrue(server.wait_messages("heartbeat", 1))
            big = '{"type": "chat_message", "content": "' + "x" * (1024 * 1024 + 10) + '"}'
            server.send(big)
            self.assertTrue(agent.wait_log("Control channel disconnected, reconnecting in 1s"))
            self.assertTrue(wait_until(lambda: len(server.connections()) >= 2, 20))
            self.assertFalse(any("Chat from" in l for l in agent.stdout_lines()))
            # a message just under the limit is fine
            server.send('{"type": "chat_message", "content": "' + "y" * 1000000 + '"}')
            self.assertTrue(agent.wait_log("Chat from Admin: " + "y" * 100))
        finally:
            agent.stop()
            server.stop()
            agent.cleanup()

    def test_handshake_that_hangs_times_out_after_fifteen_seconds(self):
        import socket
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        agent = Agent("ws://127.0.0.1:%d" % port, "test-token", env={"VX_RECONNECT_DELAY": "1"})
        try:
            started = time.monotonic()
            self.assertTrue(agent.wait_log("Connection error: timed out during opening handshake, "
                                           "retrying in 1s", timeout=30))
            self.assertGreater(time.monotonic() - started, 13)
            self.assertIsNone(agent.proc.poll())
        finally:
            agent.stop()
            agent.cleanup()
            listener.close()


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vx-ca-")
        cls.ca, cls.cert, cls.key = make_test_ca(cls.dir)
        with open(cls.ca) as f:
            cls.ca_text = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_wss_with_the_installed_ca_bundle(self):
        server = DevServer(tls=(self.cert, self.key))
        agent = Agent(server.url, "test-token", files={"cacert.pem": self.ca_text})
        try:
            self.assertTrue(server.wait_messages("system_info", 1))
        finally:
            agent.stop()
            server.stop()
            agent.cleanup()

    def test_wss_without_the_bundle_is_refused_and_retried(self):
        server = DevServer(tls=(self.cert, self.key))
        agent = Agent(server.url, "test-token", install=True, env={"VX_RECONNECT_DELAY": "1"})
        try:
            self.assertTrue(agent.wait_log("Connection error: certificate verify failed"))
            self.assertEqual(server.connections(), [])
        finally:
            agent.stop()
            server.stop()
            agent.cleanup()

    def test_wrong_host_name_is_refused(self):
        server = DevServer(tls=(self.cert, self.key))
        url = server.url.replace("localhost", "127.0.0.2")
        agent = Agent(url, "test-token", files={"cacert.pem": self.ca_text},
                      env={"VX_RECONNECT_DELAY": "1"})
        try:
            self.assertTrue(agent.wait_log("Connection error: "))
            self.assertEqual(server.connections(), [])
        finally:
            agent.stop()
            server.stop()
            agent.cleanup()

    def test_unloadable_bundle_stops_the_start(self):
        agent = Agent("wss://localhost:1", "test-token", files={"cacert.pem": "not a cert"})
        try:
            self.assertNotEqual(agent.wait_exit(20), 0)
            self.assertEqual(retry_delays(agent), [])
        finally:
            agent.cleanup()


class Lifecycle(unittest.TestCase):
    def test_sigint_closes_normally_and_exits(self):
        server = DevServer()
        agent = Agent(server.url, "test-token", env={"VX_HEARTBEAT_INTERVAL": "1"})
        try:
            self.assertTrue(server.wait_messages("heartbeat", 1))
            agent.proc.send_signal(signal.SIGINT)
            self.assertEqual(agent.wait_exit(15), 0)
            closed = server.wait_event(lambda e: e.get("event") == "closed")
            self.assertEqual(closed["code"], 1000)
            self.assertTrue(any("Agent stopping..." in l for l in agent.stdout_lines()))
        finally:
            agent.stop()
            server.stop()
            agent.cleanup()

    def test_config_json_heartbeat_interval_and_server_url(self):
        server = DevServer()
        cfg = json.dumps({"server_url": server.url, "agent_token": "test-token",
                          "heartbeat_interval": 1.5, "log_level": "DEBUG"})
        agent = Agent("ws://127.0.0.1:1", None, files={"config.json": cfg})
        try:
            beats = server.wait_messages("heartbeat", 4, timeout=20)
            gaps = [b["_at"] - a["_at"] for a, b in zip(beats, beats[1:])]
            self.assertGreaterEqual(len(gaps), 3)
            self.assertTrue(all(1.2 < g < 3.0 for g in gaps), gaps)
            self.assertFalse(any("[DEBUG]" in l for l in agent.stdout_lines()))
        finally:
            agent.stop()
            server.stop()
            agent.cleanup()

    def test_start_up_errors(self):
        cases = [
            ({"VX_HEARTBEAT_INTERVAL": "7.5"}, None, "VX_HEARTBEAT_INTERVAL"),
            ({"VX_RECONNECT_DELAY": ""}, None, "VX_RECONNECT_DELAY"),
            ({"VX_MAX_RECONNECT_DELAY": "abc"}, None, "VX_MAX_RECONNECT_DELAY"),
            ({}, "{broken", "not valid JSON"),
            ({}, "[1, 2]", "not a JSON object"),
        ]
        for env, cfg, needle in cases:
            files = {"config.json": cfg} if cfg is not None else None
            agent = Agent("ws://127.0.0.1:1", "t", env=env, files=files)
            try:
                self.assertNotEqual(agent.wait_exit(10), 0, needle)
                agent.err.join()
                err = [l for _, l in agent.err.snapshot()]
                self.assertEqual(len(err), 1, err)
                self.assertIn(needle, err[0])
                self.assertEqual(agent.stdout_lines(), [])
            finally:
                agent.cleanup()

    def test_signed_interval_with_spaces_is_accepted(self):
        agent = Agent("ws://127.0.0.1:1", "t", env={"VX_RECONNECT_DELAY": " -3 "})
        try:
            self.assertTrue(agent.wait_log("Agent starting..."))
            self.assertIsNone(agent.proc.poll())
        finally:
            agent.stop()
            agent.cleanup()

    def test_missing_or_null_token(self):
        for files in (None, {"config.json": '{"agent_token": null}'}):
            agent = Agent("ws://127.0.0.1:1", "from-env" if files else None, files=files,
                          binary=AGENT)
            try:
                self.assertTrue(agent.wait_log("Waiting 30s before retry..."))
                out = "\n".join(agent.stdout_lines())
                self.assertIn("No agent token configured. Starting auto-activation...", out)
                self.assertNotIn("Agent starting...", out)
            finally:
                agent.stop(signal.SIGKILL)
                agent.cleanup()


def marked_processes(marker):
    """Pids of processes whose command line holds `marker` (read from /proc only)."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if marker.encode() in f.read():
                    pids.append(int(name))
        except OSError:
            pass
    return pids


class Stopping(unittest.TestCase):
    def test_stop_with_three_tools_running_and_one_queued(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                marker = "vx-stop-test-%d-%d" % (os.getpid(), sig)
                server = DevServer()
                agent = Agent(server.url, "test-token", env={"VX_HEARTBEAT_INTERVAL": "1"})
                try:
                    self.assertTrue(server.wait_messages("heartbeat", 1))
                    for i in range(4):
                        server.send(json.dumps({
                            "type": "execute_tool", "request_id": i, "tool_name": "run_command",
                            "params": {"command": "exec -a %s-%d sleep 30" % (marker, i)}}))
                    self.assertTrue(wait_until(lambda: len(marked_processes(marker)) >= 3, 20))
                    self.assertTrue(agent.wait_log("Executing tool: run_command (request: 3)"))
                    time.sleep(0.3)
                    self.assertEqual(len(marked_processes(marker)), 3)  # the fourth is queued
                    started = time.monotonic()
                    agent.proc.send_signal(sig)
                    self.assertEqual(agent.wait_exit(15), 0)
                    self.assertLess(time.monotonic() - started, 6.5)
                    closed = server.wait_event(lambda e: e.get("event") == "closed")
                    self.assertEqual(closed["code"], 1000)
                    self.assertEqual(server.messages("tool_result"), [])
                    self.assertTrue(wait_until(lambda: not marked_processes(marker), 5),
                                    marked_processes(marker))
                    self.assertFalse(any("Traceback" in l or "terminate" in l
                                         for _, l in agent.err.snapshot()))
                finally:
                    agent.stop()
                    server.stop()
                    agent.cleanup()

    def test_stop_while_the_server_holds_the_upgrade(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(20)
        agent = Agent("ws://127.0.0.1:%d" % listener.getsockname()[1], "test-token")
        try:
            conn, _ = listener.accept()  # the agent is now in its opening handshake
            time.sleep(0.5)
            started = time.monotonic()
            agent.proc.send_signal(signal.SIGTERM)
            self.assertEqual(agent.wait_exit(10), 0)
            self.assertLess(time.monotonic() - started, 3.0)
            self.assertFalse(any("Connection error" in l for l in agent.stdout_lines()))
            conn.close()
        finally:
            agent.stop()
            agent.cleanup()
            listener.close()

    def test_stop_while_waiting_to_reconnect(self):
        agent = Agent("ws://127.0.0.1:1", "test-token", env={"VX_RECONNECT_DELAY": "600"})
        try:
            self.assertTrue(agent.wait_log("retrying in 600s"))
            started = time.monotonic()
            agent.proc.send_signal(signal.SIGINT)
            self.assertEqual(agent.wait_exit(10), 0)
            self.assertLess(time.monotonic() - started, 3.0)
        finally:
            agent.stop()
            agent.cleanup()


class Tokens(unittest.TestCase):
    def test_tokens_with_percent_and_hash_reach_the_server_whole(self):
        for token, target in (("a%41b", "a%41b"), ("x#y z", "x%23y%20z")):
            server = DevServer(tokens=[token])
            agent = Agent(server.url, token)
            try:
                self.assertTrue(server.wait_messages("system_info", 1), token)
                self.assertEqual(server.connections()[0]["target"],
                                 "/ws/agent/control?token=" + target)
            finally:
                agent.stop()
                server.stop()
                agent.cleanup()

    def test_activation_mode_exits_with_one_on_a_bad_setting(self):
        agent = Agent("ws://127.0.0.1:1", "t", args=["--activate", "CODE"],
                      env={"VX_HEARTBEAT_INTERVAL": "abc"})
        try:
            self.assertEqual(agent.wait_exit(20), 1)
            agent.err.join()
            self.assertIn("VX_HEARTBEAT_INTERVAL", "\n".join(l for _, l in agent.err.snapshot()))
        finally:
            agent.cleanup()


if __name__ == "__main__":
    unittest.main()
