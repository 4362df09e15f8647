"""The persistence and posture tools, run by velarix-devserver on a connected velarix-agent.

They serve Windows and macOS; on this Linux machine each answers with its Linux result
(check_firewall and check_updates: test_tools_linux_posture.py)."""
import unittest

from vxtest import ConnectedAgentTestCase


class PostureToolsOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-posture-token"

    def test_linux_results(self):
        cases = [
            ("check_autoruns", {}, {"error": "This tool does not support Linux", "autoruns": []}),
            ("check_services", {"state": "all"}, {"error": "This tool does not support Linux"}),
        ]
        for name, params, want in cases:
            with self.subTest(tool=name):
                r = self.server.tool(name, params)["result"]
                self.assertEqual(r, want)
                self.assertEqual(list(r), list(want))  # key order as sent


if __name__ == "__main__":
    unittest.main()
