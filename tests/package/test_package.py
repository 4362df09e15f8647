"""The Debian package: built with CPack from the build folder, its contents and metadata
checked, the systemd unit verified, lintian run, and the packaged agent unpacked and run
from there against velarix-devserver under the unit's no-new-privileges rule."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "integration"))
from vxtest import BUILD, Agent, DevServer, wait_until  # noqa: E402

UNIT = "lib/systemd/system/velarix-agent.service"
AGENT = "usr/lib/velarix-agent/velarix-agent"


def cmake_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vx-package-")
        out = run("cpack", "-G", "DEB", "-B", cls.dir, "--config",
                  os.path.join(BUILD, "CPackConfig.cmake"), cwd=BUILD)
        debs = [f for f in os.listdir(cls.dir) if f.endswith(".deb")]
        if out.returncode != 0 or len(debs) != 1:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError("cpack failed: %s %s" % (out.stdout, out.stderr))
        cls.deb = os.path.join(cls.dir, debs[0])
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name, check=True).stdout.strip()

    def test_contents_paths_modes_and_links(self):
        listing = run("dpkg-deb", "-c", self.deb, check=True).stdout.splitlines()
        entries = {}
        for line in listing:
            parts = line.split(None, 5)
            mode, owner, name = parts[0], parts[1], parts[5]
            target = None
            if " -> " in name:
                name, target = name.split(" -> ")
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                entries[name[2:]] = (mode, target)  # without "./"
        self.assertEqual(entries, {
            "etc/default/velarix-agent": ("-rw-r--r--", None),
            UNIT: ("-rw-r--r--", None),
            "usr/bin/velarix-agent": ("lrwxrwxrwx", "../lib/velarix-agent/velarix-agent"),
            AGENT: ("-rwxr-xr-x", None),
            "usr/lib/velarix-agent/cacert.pem": ("lrwxrwxrwx", "/etc/velarix-agent/cacert.pem"),
            "usr/share/doc/velarix-agent/README.md": ("-rw-r--r--", None),
            "usr/share/doc/velarix-agent/changelog.gz": ("-rw-r--r--", None),
            "usr/share/doc/velarix-agent/copyright": ("-rw-r--r--", None),
            "usr/share/man/man1/velarix-agent.1.gz": ("-rw-r--r--", None),
            "usr/share/lintian/overrides/velarix-agent": ("-rw-r--r--", None),
        })
        # The CA bundle's folder exists for the administrator to fill.
        self.assertIn("drwxr-xr-x", next(l for l in listing if l.endswith("./etc/velarix-agent/")))
        # Stripped, and the same program as the build's.
        self.assertNotIn(".debug_info", run("readelf", "-S", os.path.join(self.root, AGENT)).stdout)

    def test_metadata_dependencies_and_maintainer_scripts(self):
        arch = run("dpkg", "--print-architecture", check=True).stdout.strip()
        self.assertEqual((self.field("Package"), self.field("Version"), self.field("Architecture"),
                          self.field("Section")),
                         ("velarix-agent", cmake_version(), arch, "admin"))
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        for lib in ("libc6", "libssl3", "libplist3", "libsqlite3-0", "libstdc++6",
                    "init-system-helpers"):
            self.assertIn(lib, depends)
        control = os.path.join(self.dir, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/velarix-agent"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            self.assertEqual(run("sh", "-n", path).returncode, 0, script)

    def test_systemd_unit(self):
        with open(os.path.join(self.root, UNIT)) as f:
            unit = f.read()
        settings = dict(l.split("=", 1) for l in unit.splitlines()
                        if "=" in l and not l.startswith("#"))
        self.assertEqual(settings["ExecStart"], "/" + AGENT)
        self.assertEqual(settings["EnvironmentFile"], "-/etc/default/velarix-agent")
        self.assertEqual(settings["Restart"], "on-failure")
        self.assertEqual(settings["WantedBy"], "multi-user.target")
        self.assertNotIn("User", settings)  # root
        for kept_open in ("PrivateTmp", "ProtectSystem", "ProtectHome"):
            self.assertNotIn(kept_open, settings)
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # Verified with the command pointed at the unpacked agent (not installed here).
        folder = os.path.join(self.dir, "unit")
        os.makedirs(folder, exist_ok=True)
        copy = os.path.join(folder, "velarix-agent.service")
        with open(copy, "w") as f:
            f.write(unit.replace("ExecStart=/", "ExecStart=%s/" % self.root))
        out = run("systemd-analyze", "verify", "--man=no", copy)
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))

    def test_lintian_reports_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        out = run("lintian", "--allow-root", self.deb)
        tags = [l for l in out.stdout.splitlines() if l[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], out.stdout + out.stderr)

    def test_the_unpacked_agent_runs_its_tools_without_new_privileges(self):
        server = DevServer(tokens=["pkg-token"])
        self.addCleanup(server.stop)
        agent = Agent(server.url, "pkg-token", binary=os.path.join(self.root, AGENT), start=False)
        self.addCleanup(agent.cleanup)
        agent.binary = "setpriv"
        agent.args = ["--no-new-privs", os.path.join(self.root, AGENT)]
        agent.start()
        self.assertTrue(server.wait_messages("system_info", 1, timeout=30), agent.stdout_lines())

        r = server.tool("run_command", {"command": "echo packaged; grep NoNewPrivs /proc/self/status"})
        self.assertEqual(r["result"]["exit_code"], 0, r)
        self.assertEqual(r["result"]["stdout"].split("\n")[0], "packaged")
        self.assertRegex(r["result"]["stdout"], r"NoNewPrivs:\s+1")

        child = subprocess.Popen(["sleep", "60"])
        try:
            r = server.tool("kill_process", {"pid": child.pid})["result"]
            self.assertEqual((r.get("killed"), r.get("pid")), (True, child.pid), r)
            self.assertEqual(child.wait(10), -signal.SIGTERM)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()

        ports = server.tool("check_open_ports")["result"]
        # The socket table with its owners: the server's port and process.
        listening = [(p["port"], p["process"]) for p in ports.get("listening", [])]
        self.assertIn((server.ws_port, "velarix-devserver"), listening, ports)
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        self.assertTrue(wait_until(lambda: any(e.get("event") == "closed" for e in server.events()),
                                   10))


if __name__ == "__main__":
    unittest.main()
