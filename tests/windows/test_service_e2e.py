"""The Windows agent as a service of Wine's Service Control Manager, against the Linux
velarix-devserver: install, start, connect with its token, snapshot, heartbeats, tools,
stop (stop pending, the connection drops without a closing handshake, the process ends), and
a user-started instance that gives way while the service runs and connects once it stops.

Run by ctest of the Windows build (tests/windows/CMakeLists.txt), on Linux, driving Wine:
  VX_BUILD_DIR          the Linux build folder (its velarix-devserver)
  VX_WINDOWS_BUILD_DIR  the Windows build folder (the test's folder goes there)
  VX_AGENT_EXE, VX_TEST_AGENT_EXE  velarix-agent.exe and vx-test-agent.exe of that build
  WINEPREFIX            the build folder's Wine prefix (this test restarts its session)

The Wine session is started by this test's own keeper process, so that the Service Control
Manager and the services it starts inherit a WINEDEBUG with the service and eventlog
channels: the status reports (SetServiceStatus) and the event-log insertion strings
(ReportEventW) of the service process are read from those traces.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "integration"))
from vxtest import DevServer, _Reader, wait_until  # noqa: E402

WIN_BUILD = os.environ.get("VX_WINDOWS_BUILD_DIR", "")
AGENT_EXE = os.environ.get("VX_AGENT_EXE") or os.path.join(WIN_BUILD, "velarix-agent.exe")
TEST_AGENT_EXE = (os.environ.get("VX_TEST_AGENT_EXE")
                  or os.path.join(WIN_BUILD, "tests", "windows", "vx-test-agent.exe"))
SERVICE = "VelarixAgent"
SERVICE_TOKEN = "service-e2e-token"
USER_TOKEN = "user-instance-token"
STEP = 60  # the deadline of one Wine command, in seconds

# The service states as SetServiceStatus reports them (own-process services, type 0x10).
STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4
STATUS_TRACE = re.compile(r"trace:service:SetServiceStatus \S+ 0x10 (\S+) (\S+)")
EVENT_TRACE = re.compile(r"trace:eventlog:ReportEventW (L\".*\")")


def wine_env(debug="-all"):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VX_")}
    env.update({"WINEDEBUG": debug, "DISPLAY": "", "WINEDLLOVERRIDES": "mscoree,mshtml="})
    return env


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(*args, check=True):
    """Runs one Wine command with a deadline; returns its output."""
    r = subprocess.run(["wine"] + list(args), env=wine_env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=STEP)
    out = r.stdout.decode("utf-8", "replace")
    if check and r.returncode != 0:
        raise AssertionError("wine %s: exit %d\n%s%s" % (" ".join(args), r.returncode, out,
                                                         r.stderr.decode("utf-8", "replace")))
    return out


def service_state():
    out = wine("sc.exe", "query", SERVICE, check=False)
    m = re.search(r"STATE\s*:\s*(\d+)", out)
    return int(m.group(1)) if m else None


def service_log_path():
    """agent.log in the data folder of the account the services of the prefix run as."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    for name in os.listdir(users):
        p = os.path.join(users, name, "AppData", "Roaming", "Velarix", "agent.log")
        if os.path.exists(p):
            return p
    return None


def read_from(path, offset):
    if not path:
        return ""
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


def processes_with(needle):
    """Linux pids whose command line names `needle` (Wine shows the Windows path)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if needle.lower() in cmd.lower():
            found.append(int(pid))
    return found


class AgentAsAServiceUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path in (AGENT_EXE, TEST_AGENT_EXE):
            if not os.path.isfile(path):
                raise AssertionError("missing %s (VX_WINDOWS_BUILD_DIR=%r)" % (path, WIN_BUILD))
        cls.keeper = cls.user = cls.server = None
        cls.folder = tempfile.mkdtemp(prefix="vx-service-", dir=os.path.join(WIN_BUILD, "tests"))
        try:
            cls._start_session()
            cls.server = DevServer(tokens=[SERVICE_TOKEN, USER_TOKEN])
            # Installed as an installer would: the program with its config.json beside it.
            cls.exe = os.path.join(cls.folder, "velarix-agent.exe")
            shutil.copy2(AGENT_EXE, cls.exe)
            wine("sc.exe", "delete", SERVICE, check=False)  # left over from an aborted run
            wine("sc.exe", "create", SERVICE, "binPath=", windows_path(cls.exe), "type=", "own",
                 "start=", "demand")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start_session(cls):
        # A fresh session of this prefix, started by the keeper: the Service Control Manager
        # inherits its WINEDEBUG. The keeper (cmd.exe reading a pipe) keeps the session up:
        # Wine ends its services once no other process is left.
        subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=STEP)
        if not os.path.isdir(os.path.join(os.environ["WINEPREFIX"], "drive_c")):
            subprocess.run(["wineboot", "-i"], env=wine_env(), timeout=300, check=True)
            subprocess.run(["wineserver", "-w"], env=wine_env(), timeout=STEP)
        cls.trace_path = os.path.join(cls.folder, "wine-trace.log")
        cls.trace_file = open(cls.trace_path, "wb")
        cls.keeper = subprocess.Popen(["wine", "cmd.exe"], env=wine_env("-all,+service,+eventlog"),
                                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      stderr=cls.trace_file)
        # No other Wine process may start before the keeper's session has its services.
        if not wait_until(lambda: b"trace:service" in cls._trace(), STEP, interval=0.2):
            raise AssertionError("the Wine session did not come up")

    @classmethod
    def _trace(cls):
        with open(cls.trace_path, "rb") as f:
            return f.read()

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.user and cls.user.poll() is None:
                cls.user.kill()
                cls.user.wait(10)
            wine("sc.exe", "stop", SERVICE, check=False)
            wine("sc.exe", "delete", SERVICE, check=False)
        except (subprocess.TimeoutExpired, OSError):
            pass
        finally:
            if cls.keeper:
                cls.keeper.kill()
                cls.keeper.wait(10)
            subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=STEP)
            if cls.server:
                cls.server.stop()
            if getattr(cls, "trace_file", None):
                cls.trace_file.close()
            shutil.rmtree(cls.folder, ignore_errors=True)

    # ---- what the traces of the service process show ----
    def service_states(self, since=0):
        """(state, accepted controls) of each status report, from byte `since` of the trace."""
        text = self._trace()[since:].decode("utf-8", "replace")
        return [(int(s, 16), int(a, 16)) for s, a in STATUS_TRACE.findall(text)]

    def event_strings(self, since=0):
        return EVENT_TRACE.findall(self._trace()[since:].decode("utf-8", "replace"))

    def write_config(self, **members):
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            json.dump(members, f)

    def stop_and_wait(self):
        wine("sc.exe", "stop", SERVICE)
        self.assertTrue(wait_until(lambda: service_state() == STOPPED, 20))
        self.assertTrue(wait_until(lambda: not processes_with(os.path.basename(self.folder)), 20),
                        "the service process is still running")

    def connection_of(self, token, timeout=30):
        e = self.server.wait_event(lambda e: e.get("event") == "connected"
                                   and ("token=" + token) in e.get("target", ""), timeout)
        return e and e["conn"]

    def test_invalid_configuration_ends_only_the_worker_thread(self):
        self.write_config(server_url="", agent_token=SERVICE_TOKEN)
        log = service_log_path()  # shared with the user-started instance of the other test
        log_start = os.path.getsize(log) if log else 0
        trace_start = len(self._trace())
        wine("sc.exe", "start", SERVICE)
        expected = "Server URL not configured. Set VX_SERVER_URL or add to config.json"
        self.assertTrue(wait_until(lambda: expected in read_from(service_log_path(),
                                                                 log_start), 30),
                        "no configuration message in the service's agent.log")
        text = read_from(service_log_path(), log_start)
        self.assertLess(text.index("Agent starting via Windows Service"), text.index(expected))
        time.sleep(2)  # the worker thread has ended: the service runs on
        self.assertEqual(service_state(), RUNNING)
        self.assertTrue(processes_with(os.path.basename(self.folder)))
        self.stop_and_wait()
        self.assertEqual([s for s, _ in self.service_states(trace_start)],
                         [START_PENDING, RUNNING, STOP_PENDING, STOPPED])
        self.assertNotIn("crashed", read_from(service_log_path(), log_start))

    def test_service_start_tools_stop_and_a_user_instance_giving_way(self):
        self.write_config(server_url=self.server.url, agent_token=SERVICE_TOKEN)
        trace_start = len(self._trace())
        wine("sc.exe", "start", SERVICE)
        conn = self.connection_of(SERVICE_TOKEN)
        self.assertTrue(conn, "the service did not connect: %r" % self.server.events()[-5:])
        self.assertTrue(self.server.wait_messages("system_info", 1, conn=conn),
                        "no snapshot from the service")
        self.assertEqual(service_state(), RUNNING)
        pids = processes_with(os.path.basename(self.folder))
        self.assertTrue(pids, "the service process is not visible")

        info = self.server.tool("system_info", conn=conn)["result"]
        self.assertEqual(info["os"], "Windows")
        procs = self.server.tool("list_processes", {"filter_name": "velarix-agent"},
                                 conn=conn)["result"]
        self.assertIn("velarix-agent.exe", [p["name"].lower() for p in procs["processes"]])
        r = self.server.tool("run_command", {"command": "echo hello& echo oops 1>&2& exit /b 3",
                                             "shell": "cmd"}, conn=conn)["result"]
        self.assertEqual((r.get("stdout"), r.get("stderr"), r.get("exit_code"), r.get("shell")),
                         ("hello", "oops", 3, "cmd"), r)

        # A user-started instance (console output, shortened give-way period) waits while the
        # service runs: the service's heartbeats go on meanwhile (15 s apart by default).
        self.user = subprocess.Popen(
            ["wine", TEST_AGENT_EXE],
            env=dict(wine_env(), VX_SERVER_URL=self.server.url, VX_AGENT_TOKEN=USER_TOKEN,
                     VX_TEST_GIVE_WAY_SECONDS="1"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        type(self).user = self.user
        user_out = _Reader(self.user.stdout)
        user_err = _Reader(self.user.stderr)
        self.assertGreaterEqual(len(self.server.wait_messages("heartbeat", 2, timeout=45, conn=conn)),
                                2, "fewer than two heartbeats from the service")
        self.assertIsNone(self.user.poll(), [l for _, l in user_err.snapshot()])
        self.assertFalse(self.connection_of(USER_TOKEN, timeout=0),
                         "the user-started instance did not give way to the running service")
        self.assertEqual(user_out.snapshot(), [], "it logged before the service stopped")

        # Stop: stop pending, then stopped; the agent is not told, so the server sees the
        # connection drop without a closing handshake (no close code); the process ends.
        self.stop_and_wait()
        closed = self.server.wait_event(lambda e: e.get("event") == "closed"
                                        and e.get("conn") == conn, 20)
        self.assertTrue(closed, "the server did not see the service's connection end")
        self.assertIsNone(closed["code"], closed)
        # Accepted controls 5: stop and shutdown, while running only.
        self.assertEqual(self.service_states(trace_start),
                         [(START_PENDING, 0), (RUNNING, 5), (STOP_PENDING, 0), (STOPPED, 0)])
        self.assertEqual(self.event_strings(trace_start), ['L"VelarixAgent"', 'L""'] * 2)

        # The user-started instance goes on once the service has stopped.
        user_conn = self.connection_of(USER_TOKEN, timeout=30)
        self.assertTrue(user_conn, [l for _, l in user_out.snapshot()])
        self.assertTrue(self.server.wait_messages("system_info", 1, conn=user_conn))
        self.assertTrue(any("Velarix Security Agent starting..." in l
                            for _, l in user_out.snapshot()))


if __name__ == "__main__":
    unittest.main()
