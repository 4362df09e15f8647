"""The first four tools, run by velarix-devserver on a connected velarix-agent."""
import os
import subprocess
import unittest

from vxtest import AGENT, ConnectedAgentTestCase, wait_until



def _state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class ToolsOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-e2e-token"

    def test_system_info(self):
        r = self.server.tool("system_info")["result"]
        self.assertEqual(list(r)[:3], ["hostname", "os", "os_version"])
        self.assertEqual(list(r)[-2:], ["run_user", "run_as_system"])
        self.assertEqual(r["os"], "Linux")
        self.assertEqual(r["network_interfaces"].get("lo"), "127.0.0.1")
        self.assertIs(r["run_as_system"], False)

    def test_list_processes_finds_the_agent(self):
        r = self.server.tool("list_processes", {"filter_name": "VELARIX-AGENT", "sort_by": "name"})
        r = r["result"]
        pids = [p["pid"] for p in r["processes"]]
        self.assertIn(self.agent.proc.pid, pids)
        self.assertEqual(r["total_processes"], len(r["processes"]))
        self.assertNotIn("note", r)

    def test_run_command_and_kill_process(self):
        r = self.server.tool("run_command", {"command": "echo hello; echo oops >&2; exit 3"})["result"]
        self.assertEqual((r["stdout"], r["stderr"], r["exit_code"], r["shell"]),
                         ("hello", "oops", 3, "bash"))
        self.assertEqual(self.server.tool("run_command", {"command": "  "})["result"],
                         {"error": "No command provided"})

        child = subprocess.Popen(["sleep", "60"])
        try:
            wait_until(lambda: _state(child.pid) == "S", 10)
            r = self.server.tool("kill_process", {"pid": child.pid})["result"]
            self.assertEqual(r, {"killed": True, "pid": child.pid, "process_name": "sleep",
                                 "was_status": "sleeping", "method": "graceful"})
            self.assertEqual(child.wait(10), -15)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        r = self.server.tool("kill_process", {"pid": "abc"})["result"]
        self.assertTrue(r["error"].startswith("Tool execution failed: "))
        self.assertTrue(wait_until(lambda: "Tool kill_process failed: " in self.agent.log_text(), 10))


if __name__ == "__main__":
    unittest.main()
