"""Account, software, certificate and USB tools, run by velarix-devserver on a connected agent.

These tools serve Windows and macOS; on this Linux machine each answers that it does not
support the system, whatever its parameters, through the whole request path."""
import unittest

from vxtest import ConnectedAgentTestCase


class AuditToolsOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-audit-token"

    def test_each_tool_answers_for_linux(self):
        requests = [
            ("check_users", {}),
            ("check_installed_software", {"filter_name": "ssl"}),
            ("check_certificates", {"warn_days": 7, "stores": ["My", "x'; whoami; '"]}),
        ]
        for name, params in requests:
            with self.subTest(tool=name):
                r = self.server.tool(name, params)["result"]
                self.assertEqual(r, {"error": "This tool does not support Linux"})


if __name__ == "__main__":
    unittest.main()
