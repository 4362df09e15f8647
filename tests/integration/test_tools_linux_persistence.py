"""check_autoruns and check_services on this Linux machine, run by velarix-devserver on a
connected agent with the real root.

The agent runs with an effective uid that no account has (VX_TEST_EUID), so it reads the
system's folders but no home folder; what it must find is worked out here from the same
system folders."""
import glob
import os
import re
import unittest

from vxtest import TEST_AGENT, Agent, ConnectedAgentTestCase

AUTORUN_KEYS = ["name", "command", "location", "type"]
SERVICE_KEYS = ["name", "display_name", "status", "start_type", "pid", "username",
                "load_state", "active_state", "sub_state"]
UNIT_DIRS = ["/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
             "/lib/systemd/system", "/usr/lib/systemd/system"]


def masked(unit):
    for d in ("/etc/systemd/system", "/run/systemd/system"):
        p = os.path.join(d, unit)
        if os.path.islink(p) and os.readlink(p) == "/dev/null":
            return True
    return False


class LinuxPersistenceOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-linux-persistence-token"

    @classmethod
    def make_agent(cls, server_url):
        return Agent(server_url, cls.TOKEN, binary=TEST_AGENT, env={"VX_TEST_EUID": "4000000000"})

    def test_autoruns(self):
        r = self.server.tool("check_autoruns", {})["result"]
        self.assertEqual(list(r), ["total_autoruns", "autoruns"])
        self.assertEqual(r["total_autoruns"], len(r["autoruns"]))
        entries = [e for e in r["autoruns"] if "error" not in e]
        for e in entries:
            self.assertEqual(list(e), AUTORUN_KEYS, e)
            self.assertTrue(e["location"].startswith("/"), e)
            self.assertFalse(e["location"].startswith(("/root/", "/home/")), e)

        # Every unit enabled in the configuration that runs something is listed by name.
        units = {e["name"] for e in entries if e["type"] in ("systemd_unit", "systemd_timer")}
        want = set()
        for link in glob.glob("/etc/systemd/system/*.wants/*") + glob.glob(
                "/etc/systemd/system/*.requires/*"):
            name = os.path.basename(link)
            if name.endswith((".service", ".timer", ".socket", ".path")) and not masked(name):
                want.add(name)
        self.assertTrue(want <= units, sorted(want - units))

        # /etc/crontab: each job line with its line number.
        if os.path.isfile("/etc/crontab"):
            with open("/etc/crontab", encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    line = line.strip()
                    if not line or line.startswith("#") or re.match(r"^[A-Za-z_]\w*\s*=", line):
                        continue
                    self.assertIn({"name": "crontab", "command": line,
                                   "location": "/etc/crontab:%d" % number, "type": "system_cron"},
                                  entries)

    def test_services(self):
        r = self.server.tool("check_services", {"state": "all"})["result"]
        self.assertEqual(list(r), ["total_services", "filter", "services"])
        self.assertEqual(r["filter"], "all")
        self.assertEqual(r["total_services"], len(r["services"]))
        for s in r["services"]:
            self.assertEqual(list(s), SERVICE_KEYS, s)
        names = [s["name"] for s in r["services"]]
        self.assertEqual(names, sorted(names, key=str.lower))
        if os.path.isdir("/run/systemd/system"):
            return  # a machine where systemd runs: systemctl answers
        # No systemd running here: every service file on disk, state unknown.
        on_disk = set()
        for d in UNIT_DIRS:
            for p in glob.glob(os.path.join(d, "*.service")):
                if not os.path.basename(p).endswith("@.service"):
                    on_disk.add(os.path.basename(p))
        self.assertTrue(on_disk <= set(names), sorted(on_disk - set(names)))
        self.assertEqual({s["status"] for s in r["services"]} - {"unknown"}, set())
        running = self.server.tool("check_services", {})["result"]
        self.assertEqual((running["total_services"], running["filter"]), (0, "running"))


if __name__ == "__main__":
    unittest.main()
