"""The snapshot and the public address end to end: agent against velarix-devserver, whose
HTTPS listener also serves the public-address echo endpoints."""
import os
import shutil
import tempfile
import unittest

from vxtest import Agent, DevServer, make_test_ca, wait_until

SNAPSHOT_KEYS = ["hostname", "os_version", "ip_local", "cpu_info", "cpu_percent",
                 "ram_total_gb", "ram_used_gb", "ram_percent", "disk_total_gb", "disk_used_gb",
                 "uptime_seconds", "agent_version", "disks", "gpus", "logged_users", "defender"]


class PublicAddress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vx-inventory-ca-")
        cls.ca, cls.cert, cls.key = make_test_ca(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_address_follows_the_first_snapshot_and_joins_the_next(self):
        # The primary service fails, so the address comes from the fallback's /ip.
        server = DevServer(tls=(self.cert, self.key), https=True,
                           opts=["echo_ip=203.0.113.77", "echo_status=503"])
        self.addCleanup(server.stop)
        with open(self.ca) as f:
            ca_text = f.read()
        base = "https://127.0.0.1:%d" % server.https_port
        agent = Agent(server.url, "test-token", install=True, files={"cacert.pem": ca_text},
                      env={"VX_RECONNECT_DELAY": "1",
                           "VX_TEST_PUBLIC_IP_URLS": base + "/ " + base + "/ip"})
        self.addCleanup(agent.cleanup)

        infos = server.wait_messages("system_info", 2, timeout=60)
        self.assertGreaterEqual(len(infos), 2, agent.stdout_lines())
        first, second = infos[0]["message"]["data"], infos[1]["message"]["data"]
        self.assertEqual(list(first)[:len(SNAPSHOT_KEYS)], SNAPSHOT_KEYS)
        self.assertEqual(first["agent_version"], "2.17.0")
        self.assertNotIn("ip_public", first)
        self.assertEqual(second, {"ip_public": "203.0.113.77"})
        self.assertEqual(infos[0]["conn"], infos[1]["conn"])
        paths = [e["path"] for e in server.events() if e.get("event") == "echo_request"]
        self.assertEqual(paths[:2], ["/", "/ip"])
        self.assertTrue(agent.wait_log("Public IP detected: 203.0.113.77"))

        # After a reconnect the snapshot itself carries the cached address.
        status, _ = server.post("/agents/latest/close")
        self.assertEqual(status, 200)
        conn = infos[0]["conn"]
        # The agent answers the server's close: its code is what the server records.
        closed = server.wait_event(lambda e: e.get("event") == "closed" and e.get("conn") == conn)
        self.assertEqual((closed["code"], closed.get("error")), (1000, None))
        later = wait_until(lambda: [m for m in server.messages("system_info")
                                    if m["conn"] != conn], 60)
        self.assertTrue(later, agent.stdout_lines())
        snap = later[0]["message"]["data"]
        self.assertIn("hostname", snap)
        self.assertEqual(snap["ip_public"], "203.0.113.77")
        self.assertEqual(list(snap)[-1], "ip_public")
        agent.stop()


if __name__ == "__main__":
    unittest.main()
