"""The USB tool, run by velarix-devserver on a connected agent.

It serves Windows and macOS; on this Linux machine it answers that it does not support the
system, whatever its parameters, through the whole request path. (The account, software and
certificate tools answer on Linux: test_tools_linux_accounts.py.)"""
import unittest

from vxtest import ConnectedAgentTestCase


class AuditToolsOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-audit-token"

    def test_each_tool_answers_for_linux(self):
        requests = [
            ("check_usb_devices", {"include_history": False}),
        ]
        for name, params in requests:
            with self.subTest(tool=name):
                r = self.server.tool(name, params)["result"]
                self.assertEqual(r, {"error": "This tool does not support Linux"})


if __name__ == "__main__":
    unittest.main()
