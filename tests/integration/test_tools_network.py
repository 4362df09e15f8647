"""The network and threat-hunting tools, run by velarix-devserver on a connected agent."""
import os
import socket
import unittest

from vxtest import ConnectedAgentTestCase


class NetworkToolsOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-network-token"

    def test_open_ports_show_our_listener_and_the_agents_connection(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]
            r = self.server.tool("check_open_ports")["result"]
            self.assertEqual(list(r), ["listening_ports", "listening"])
            mine = [e for e in r["listening"] if e["port"] == port]
            self.assertEqual(mine, [{"local_address": "127.0.0.1:%d" % port, "port": port,
                                     "remote_address": "", "status": "LISTEN",
                                     "pid": os.getpid(), "process": mine[0]["process"]}])
            self.assertTrue(mine[0]["process"].startswith("python"))
            ports = [e["port"] for e in r["listening"]]
            self.assertEqual(ports, sorted(ports))

        r = self.server.tool("check_open_ports", {"include_established": True})["result"]
        agent = [e for e in r["established"] if e["pid"] == self.agent.proc.pid]
        self.assertTrue(agent, r["established"])
        self.assertEqual(agent[0]["process"], "velarix-agent")
        self.assertEqual(r["established_connections"], len(r["established"]))

    def test_network_diagnostics_on_this_machine(self):
        r = self.server.tool("check_network", {"action": "ping", "target": "127.0.0.1"})["result"]
        self.assertEqual((r["action"], r["target"], r["success"]), ("ping", "127.0.0.1", True))
        self.assertIn("127.0.0.1", r["output"])

        r = self.server.tool("check_network", {"action": "dns", "target": "-type=any"})["result"]
        self.assertEqual((r["action"], r["success"]), ("dns", False))
        self.assertIn("error", r)

        r = self.server.tool("check_network", {"action": "connections"})["result"]
        self.assertEqual(list(r), ["action", "total", "connections"])
        # At most 100 are listed, by remote address: whatever else this machine is connected
        # to, the agent's own connection is listed when its remote address sorts among them.
        listed = r["connections"]
        self.assertEqual(len(listed), min(r["total"], 100))
        remotes = [c["remote"] for c in listed]
        self.assertEqual(remotes, sorted(remotes))
        mine = "127.0.0.1:%d" % self.server.ws_port
        if r["total"] <= 100 or mine <= remotes[-1]:
            self.assertIn(self.agent.proc.pid, [c["pid"] for c in listed if c["remote"] == mine])

        r = self.server.tool("check_network")["result"]
        self.assertEqual(r["action"], "adapters")
        lo = [a for a in r["adapters"] if a["name"] == "lo"]
        self.assertEqual(lo[0]["ipv4"], "127.0.0.1")
        self.assertEqual(list(lo[0]), ["name", "ipv4", "mac", "is_up", "speed_mbps"])


if __name__ == "__main__":
    unittest.main()
