"""packaging/windows/install-service.cmd and uninstall-service.cmd under Wine: the install
copies the agent and its config.json into the install folder, registers "VelarixAgent"
(LocalSystem, automatic start, its display name and description) and starts it, which then
connects to the Linux velarix-devserver; the removal stops and deletes the service, and a
second removal only says it is not installed.

Run by ctest of the Windows build with the environment of test_service_e2e.py.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from test_service_e2e import (AGENT_EXE, SERVICE, STEP, WIN_BUILD, processes_with, wine,
                              wine_env, windows_path)
from vxtest import ROOT, DevServer, wait_until

SCRIPTS = os.path.join(ROOT, "packaging", "windows")
TOKEN = "scripts-token"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\VelarixAgent"


def registry_values():
    out = wine("reg.exe", "query", SERVICE_KEY, check=False)
    values = {}
    for line in out.replace("\r", "").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
    return values


class ServiceScriptsUnderWine(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vx-scripts-", dir=os.path.join(WIN_BUILD, "tests"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.server = DevServer(tokens=[TOKEN])
        self.addCleanup(self.server.stop)
        subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=STEP)
        # The keeper holds the Wine session (and so its services) up between the commands.
        self.keeper = subprocess.Popen(["wine", "cmd.exe"], env=wine_env(), stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self._end_session)
        # No other Wine process may start before the keeper's session has its services.
        self.assertTrue(wait_until(lambda: processes_with("services.exe"), STEP, interval=0.2),
                        "the Wine session did not come up")
        wine("sc.exe", "delete", SERVICE, check=False)  # left over from an aborted run

    def _end_session(self):
        wine("sc.exe", "stop", SERVICE, check=False)
        wine("sc.exe", "delete", SERVICE, check=False)
        self.keeper.kill()
        self.keeper.wait(10)
        subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=STEP)

    def test_install_starts_a_connected_service_and_uninstall_removes_it(self):
        # What an administrator unpacks: the agent, the scripts, an enrolled config.json.
        kit = os.path.join(self.folder, "kit")
        os.mkdir(kit)
        shutil.copy2(AGENT_EXE, os.path.join(kit, "velarix-agent.exe"))
        for script in ("install-service.cmd", "uninstall-service.cmd"):
            shutil.copy2(os.path.join(SCRIPTS, script), kit)
        with open(os.path.join(kit, "config.json"), "w") as f:
            json.dump({"server_url": self.server.url, "agent_token": TOKEN}, f)
        dest = os.path.join(self.folder, "Velarix Agent")  # a space in the path, as in Program Files

        out = wine("cmd.exe", "/c", windows_path(os.path.join(kit, "install-service.cmd")),
                   windows_path(dest))
        self.assertIn("VelarixAgent installed in", out)
        self.assertTrue(os.path.isfile(os.path.join(dest, "velarix-agent.exe")))
        self.assertTrue(os.path.isfile(os.path.join(dest, "config.json")))
        values = registry_values()
        self.assertEqual(values.get("ImagePath"),
                         '"%s"' % windows_path(os.path.join(dest, "velarix-agent.exe")))
        self.assertEqual(values.get("Start"), "0x2")  # automatic
        self.assertEqual(values.get("ObjectName"), "LocalSystem")
        self.assertEqual(values.get("DisplayName"), "Velarix Security Agent")
        self.assertEqual(values.get("Description"),
                         "Velarix AI Security Agent - monitors and protects the system")
        conn = self.server.wait_event(lambda e: e.get("event") == "connected"
                                      and ("token=" + TOKEN) in e.get("target", ""), 60)
        self.assertTrue(conn, "the installed service did not connect")

        out = wine("cmd.exe", "/c", windows_path(os.path.join(kit, "uninstall-service.cmd")))
        self.assertIn("VelarixAgent removed.", out)
        self.assertNotIn("ImagePath", registry_values())
        self.assertTrue(wait_until(lambda: not processes_with(os.path.basename(self.folder)), 20),
                        "the service process is still running")
        out = wine("cmd.exe", "/c", windows_path(os.path.join(kit, "uninstall-service.cmd")))
        self.assertIn("VelarixAgent is not installed.", out)


if __name__ == "__main__":
    unittest.main()
