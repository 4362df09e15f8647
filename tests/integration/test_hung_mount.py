"""Request deadlines and stops on a real agent held by a file system that never answers, and
stops in the middle of long file work.

Every agent here runs inside a private mount namespace (unshare -m) with fresh tmpfs on /tmp,
/var/tmp and /var/lib, so its temporary folders and its quarantine store
(/var/lib/velarix/quarantine) are its own; vx-hung-fuse mounts a file system that never
answers at /tmp/fz there. The test reaches the namespace's files from outside through
/proc/PID/root of a keeper process that lives in it (never below /tmp/fz), so they can be
inspected after the agent has gone.

What the kernel does with a request nobody answers: as long as the file system has not read
it, a fatal signal takes the waiting thread out (vx-hung-fuse --queue); once it has been read
(the default, like a network file system whose server went away), the thread waits for the
answer or for the connection's abort whatever signal comes, and its process is reaped only
then."""
import hashlib
import json
import os
import shutil
import signal
import time
import unittest

from vxtest import BUILD, SLOWDOWN, Agent, ConnectedAgentTestCase, wait_until

HUNG_FUSE = os.path.join(BUILD, "tests", "vx-hung-fuse")
# The README's stop bound is 5 s (the closing handshake); asserted with room to spare.
STOP_BOUND = 10 * SLOWDOWN
STORE = "/var/lib/velarix/quarantine"
# The agent's home inside the namespace: off the temporary folders, which the cleanup walks.
NS_HOME = "/var/lib/vx-home"
FUSE_LOG = "/var/lib/vx-hung-fuse.out"
CONNECTIONS = "/sys/fs/fuse/connections"

# Runs inside `unshare -m --propagation private`: $1 vx-hung-fuse, $2 none, read or queue,
# then the agent's command line. Prints "vx-ns keeper=PID fuse=PID" and becomes the agent.
NS_SCRIPT = r"""
set -e
fuse=$1 mode=$2
shift 2
# A sanitizer's suppressions file (the ThreadSanitizer run keeps it in /tmp) must stay
# readable under the fresh /tmp: it is copied to /var/lib, which no tool cleans.
supp=$(printf '%s' "${TSAN_OPTIONS:-}" | sed -n 's/.*suppressions=\([^:]*\).*/\1/p')
supp_text=
[ -n "$supp" ] && [ -r "$supp" ] && supp_text=$(cat "$supp")
mount -t tmpfs -o mode=1777 vx-ns /tmp
mount -t tmpfs -o mode=1777 vx-ns /var/tmp
mount -t tmpfs -o mode=0755 vx-ns /var/lib
if [ -n "$supp_text" ]; then
  printf '%s\n' "$supp_text" >/var/lib/vx-tsan.supp
  chmod 644 /var/lib/vx-tsan.supp
  TSAN_OPTIONS=$(printf '%s' "$TSAN_OPTIONS" | sed 's#suppressions=[^:]*#suppressions=/var/lib/vx-tsan.supp#')
  export TSAN_OPTIONS
fi
mkdir -p "$HOME"
# Keeps the namespace (and its tmpfs) alive after the agent, for the test to look into.
sleep 900 </dev/null >/dev/null 2>&1 &
keeper=$!
fusepid=
if [ "$mode" != none ]; then
  # The fuse connections' control files (abort, waiting), mounted for this namespace only.
  mountpoint -q /sys/fs/fuse/connections || mount -t fusectl fusectl /sys/fs/fuse/connections
  mkdir /tmp/fz
  opt=
  [ "$mode" = queue ] && opt=--queue
  "$fuse" /tmp/fz $opt --lifetime 900 </dev/null >/var/lib/vx-hung-fuse.out 2>&1 &
  fusepid=$!
  i=0
  until grep -q '^ready$' /var/lib/vx-hung-fuse.out; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 $fusepid 2>/dev/null; then
      echo "vx-ns failed: $(cat /var/lib/vx-hung-fuse.out)"
      kill $keeper
      exit 1
    fi
    sleep 0.1
  done
fi
echo "vx-ns keeper=$keeper fuse=$fusepid"
exec "$@"
"""


def missing_prerequisite():
    if os.geteuid() != 0:
        return "needs root (mount namespaces, tmpfs and FUSE mounts)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not shutil.which("unshare"):
        return "no unshare (util-linux)"
    if not os.path.exists(HUNG_FUSE):
        return HUNG_FUSE + " is not built"
    return None


def process_state(pid):
    """The one-letter state of a process or thread (None once it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def thread_states(pid):
    """{thread id: state} of a process's threads other than its main thread."""
    try:
        tids = [int(t) for t in os.listdir("/proc/%d/task" % pid) if int(t) != pid]
    except FileNotFoundError:
        return {}
    return {t: process_state(t) for t in tids}


class Namespace:
    """The agent's mount namespace: its keeper and its hung file system."""

    def __init__(self, keeper, fuse):
        self.keeper = keeper
        self.fuse = fuse

    def path(self, inside):
        return "/proc/%d/root%s" % (self.keeper, inside)

    def fuse_requests(self):
        """The opcodes of the requests vx-hung-fuse has read; a kernel that asks for
        attributes with STATX instead of GETATTR counts as asking with GETATTR."""
        try:
            with open(self.path(FUSE_LOG)) as f:
                return [{"STATX": "GETATTR"}.get(op, op) for op in
                        (l.split()[1] for l in f.read().splitlines() if l.startswith("request "))]
        except FileNotFoundError:
            return []

    def wait_requests(self, opcodes, timeout=10):
        """Waits until the file system has read (and left unanswered) these requests."""
        def seen():
            got = self.fuse_requests()
            return all(got.count(op) >= opcodes.count(op) for op in set(opcodes))
        return wait_until(seen, timeout)

    def wait_request_count(self, count, timeout=10):
        """Waits until the file system has read (and left unanswered) this many requests."""
        return wait_until(lambda: len(self.fuse_requests()) >= count, timeout)

    def connection(self):
        """The fuse connection's number: the device number of the mount at /tmp/fz."""
        with open("/proc/%d/mountinfo" % self.keeper) as f:
            for line in f:
                fields = line.split()
                if fields[4] == "/tmp/fz" and fields[fields.index("-") + 1] == "fuse":
                    major, minor = (int(n) for n in fields[2].split(":"))
                    return (major << 20) | minor
        return None

    def waiting(self):
        """How many requests the hung file system holds (None without the control files)."""
        try:
            with open(self.path("%s/%d/waiting" % (CONNECTIONS, self.connection()))) as f:
                return int(f.read())
        except (OSError, TypeError, ValueError):
            return None

    def abort_mount(self):
        """Aborts the hung connection (its waiting requests fail) and ends vx-hung-fuse."""
        if not self.fuse:
            return
        try:
            with open(self.path("%s/%d/abort" % (CONNECTIONS, self.connection())), "w") as f:
                f.write("1")
        except (OSError, TypeError):
            pass  # no control files: ending the daemon below aborts the connection too
        try:
            os.kill(self.fuse, signal.SIGTERM)
        except ProcessLookupError:
            pass
        wait_until(lambda: process_state(self.fuse) in (None, "Z"), 10)
        self.fuse = None

    def close(self):
        self.abort_mount()
        try:
            os.kill(self.keeper, signal.SIGTERM)
        except ProcessLookupError:
            pass
        wait_until(lambda: process_state(self.keeper) in (None, "Z"), 10)


class NamespacedAgentTestCase(ConnectedAgentTestCase):
    """One devserver and one agent in a private mount namespace per class. MOUNT: None (no
    hung file system), "read" or "queue" (how vx-hung-fuse leaves its requests); DEADLINE: the
    request deadline in seconds (None: the agent's own)."""
    MOUNT = None
    DEADLINE = None
    ns = None

    @classmethod
    def setUpClass(cls):
        why = missing_prerequisite()
        if why:
            raise unittest.SkipTest(why)
        try:
            super().setUpClass()
        except BaseException:
            # The agent did not start or connect: what the set-up had started goes.
            if getattr(cls, "server", None):
                cls.server.stop()
            if cls.ns:
                cls.ns.close()
            raise
        cls.conn = cls.server.connections()[-1]["conn"]

    @classmethod
    def make_agent(cls, server_url):
        env = {"HOME": NS_HOME, "VX_HEARTBEAT_INTERVAL": "1"}
        if cls.DEADLINE:
            env["VX_TEST_REQUEST_DEADLINE_SECONDS"] = str(cls.DEADLINE)
        agent = Agent(server_url, cls.TOKEN, env=env,
                      wrapper=["unshare", "-m", "--propagation", "private", "sh", "-c", NS_SCRIPT,
                               "vx-ns", HUNG_FUSE, cls.MOUNT or "none"])
        line = wait_until(lambda: next((l for l in agent.stdout_lines()
                                        if l.startswith("vx-ns ")), None), 20)
        if line and line.startswith("vx-ns keeper="):
            pids = dict(kv.split("=") for kv in line.split()[1:])
            cls.ns = Namespace(int(pids["keeper"]), int(pids["fuse"]) if pids["fuse"] else None)
        else:
            cls.ns = None
            agent.stop()
            agent.cleanup()
            raise AssertionError("namespace not set up: %r %r" % (
                agent.stdout_lines(), [l for _, l in agent.err.snapshot()]))
        return agent

    @classmethod
    def tearDownClass(cls):
        # First the hung connection: an agent thread waiting on a request the file system has
        # read cannot end before it.
        if cls.ns:
            cls.ns.abort_mount()
        super().tearDownClass()
        if cls.ns:
            cls.ns.close()

    def send_tool(self, request_id, name, params=None):
        self.server.send(json.dumps({"type": "execute_tool", "request_id": request_id,
                                     "tool_name": name, "params": params or {}}))

    def results(self, request_id):
        return [m for m in self.server.messages("tool_result", conn=self.conn)
                if m["message"].get("request_id") == request_id]

    def wait_result(self, request_id, timeout):
        return wait_until(lambda: next(iter(self.results(request_id)), None), timeout)

    def sigterm(self):
        """SIGTERM to the agent; returns the time it was sent."""
        self.assertIsNone(self.agent.proc.poll())
        started = time.monotonic()
        self.agent.proc.send_signal(signal.SIGTERM)
        return started

    def assert_closed_normally(self):
        closed = self.server.wait_event(lambda e: e.get("event") == "closed", STOP_BOUND)
        self.assertTrue(closed, "the server saw no close")
        self.assertEqual(closed["code"], 1000)
        self.assertTrue(any("Agent stopping..." in l for l in self.agent.stdout_lines()))


class DeadlinesOnAHungMount(NamespacedAgentTestCase):
    TOKEN = "hung-mount-deadlines-token"
    MOUNT = "read"
    DEADLINE = int(4 * SLOWDOWN)

    def test_stuck_requests_time_out_while_the_agent_goes_on(self):
        sent = time.monotonic()
        self.send_tool(1, "quarantine_file", {"file_path": "/tmp/fz/x"})
        self.send_tool(2, "check_disk_usage", {"scan_path": "/tmp/fz"})
        # Both are inside the file system: it has read their requests and never answers.
        # One request each reaches the file system (which, depends on how far each gets).
        self.assertTrue(self.ns.wait_request_count(2), self.ns.fuse_requests())
        self.assertEqual(self.results(1) + self.results(2), [])

        # A request in the third slot is answered meanwhile.
        self.send_tool(3, "system_info")
        info = self.wait_result(3, self.DEADLINE)
        self.assertTrue(info, "system_info got no answer")
        self.assertNotIn("error", info["message"]["result"])
        self.assertLess(info["_at"], sent + self.DEADLINE)

        timed_out = {"error": "Tool timed out after %d seconds" % self.DEADLINE}
        for request_id in (1, 2):
            r = self.wait_result(request_id, self.DEADLINE + 10)
            self.assertTrue(r, "request %d got no answer" % request_id)
            self.assertEqual(r["message"]["result"], timed_out)
            self.assertGreaterEqual(r["_at"] - sent, self.DEADLINE - 0.1)
            self.assertLess(r["_at"] - sent, self.DEADLINE + 5 * SLOWDOWN)
        last = max(r["_at"] for r in self.results(1) + self.results(2))
        beats = [b for b in self.server.messages("heartbeat", conn=self.conn)
                 if sent < b["_at"] < last]
        self.assertGreaterEqual(len(beats), self.DEADLINE - 2)  # one a second throughout
        self.assertTrue(self.agent.wait_log("Tool request timed out after %d s: quarantine_file"
                                            % self.DEADLINE))

        # The time-outs gave back their slots: three requests run side by side again, while
        # the two file-system calls still hold their worker threads.
        for request_id in (4, 5, 6):
            self.send_tool(request_id, "test_sleep", {"seconds": 2})
        ends = []
        for request_id in (4, 5, 6):
            r = self.wait_result(request_id, 20)
            self.assertTrue(r, "request %d got no answer" % request_id)
            self.assertEqual(r["message"]["result"], {"slept": 2})
            ends.append(r["_at"])
        self.assertLess(max(ends) - min(ends), 1.0)
        self.assertEqual(self.ns.waiting(), 2)
        self.assertIsNone(self.agent.proc.poll())


class StopWithRequestsQueuedOnAHungMount(NamespacedAgentTestCase):
    """The file system takes no request: the stuck threads wait in the kernel's queue."""
    TOKEN = "hung-mount-queued-stop-token"
    MOUNT = "queue"

    def test_sigterm_exits_within_the_bound(self):
        self.send_tool(1, "quarantine_file", {"file_path": "/tmp/fz/x"})
        self.send_tool(2, "check_disk_usage", {"scan_path": "/tmp/fz"})
        self.assertTrue(wait_until(lambda: self.ns.waiting() == 2, 10), self.ns.waiting())
        started = self.sigterm()
        self.assertEqual(self.agent.wait_exit(STOP_BOUND), 0)
        self.assertLess(time.monotonic() - started, STOP_BOUND)
        self.assert_closed_normally()
        self.assertEqual(self.server.messages("tool_result"), [])


class StopWithRequestsReadByAHungMount(NamespacedAgentTestCase):
    """The file system has read the requests: the kernel keeps their threads until the
    connection is aborted, whatever the agent does."""
    TOKEN = "hung-mount-read-stop-token"
    MOUNT = "read"

    def test_sigterm_ends_everything_but_the_stuck_threads_within_the_bound(self):
        self.send_tool(1, "quarantine_file", {"file_path": "/tmp/fz/x"})
        self.send_tool(2, "check_disk_usage", {"scan_path": "/tmp/fz"})
        # One request each reaches the file system (which, depends on how far each gets).
        self.assertTrue(self.ns.wait_request_count(2), self.ns.fuse_requests())
        pid = self.agent.proc.pid
        started = self.sigterm()
        # Within the bound the agent has closed the channel and ended the process: its main
        # thread has exited, and only the threads inside the file system's requests are left,
        # in uninterruptible sleep. (Reaped at once where a kernel lets such threads go.)
        ended = wait_until(lambda: self.agent.proc.poll() is not None
                           or process_state(pid) == "Z", STOP_BOUND)
        self.assertTrue(ended, (process_state(pid), thread_states(pid)))
        self.assertLess(time.monotonic() - started, STOP_BOUND)
        self.assert_closed_normally()
        self.assertEqual(self.server.messages("tool_result"), [])
        if self.agent.proc.poll() is None:
            left = thread_states(pid)
            self.assertTrue(left)
            self.assertEqual(set(left.values()), {"D"}, left)
            self.assertLessEqual(len(left), 2)
        # Once the connection is aborted, the process is reaped with the status it exited with.
        self.ns.abort_mount()
        self.assertEqual(self.agent.wait_exit(10), 0)


class StopDuringATempCleanup(NamespacedAgentTestCase):
    TOKEN = "hung-mount-cleanup-stop-token"
    DEPTH = 10000
    FILES = ["f%d" % i for i in range(8)]

    def test_sigterm_during_a_real_run_over_a_deep_chain(self):
        # /tmp/chain/d/d/.../d, files at every level: far deeper than any path may be long.
        fd = os.open(self.ns.path("/tmp"), os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.mkdir("chain", dir_fd=fd)
            for level in range(self.DEPTH):
                sub = os.open("chain" if level == 0 else "d", os.O_RDONLY | os.O_DIRECTORY,
                              dir_fd=fd)
                os.close(fd)
                fd = sub
                for name in self.FILES:
                    os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
                os.mkdir("d", dir_fd=fd)
        finally:
            os.close(fd)
        # The removal is linear (a second or so for this tree), so the stop comes at once.
        self.send_tool(1, "clean_temp_files", {"dry_run": False})
        self.assertTrue(self.agent.wait_log("Executing tool: clean_temp_files"))
        started = self.sigterm()
        self.assertEqual(self.agent.wait_exit(STOP_BOUND), 0)
        self.assertLess(time.monotonic() - started, STOP_BOUND)
        self.assert_closed_normally()


class StopDuringAQuarantineAcrossVolumes(NamespacedAgentTestCase):
    """/tmp and /var/lib are different tmpfs: the quarantine copies the file into the store."""
    TOKEN = "hung-mount-quarantine-stop-token"
    SIZE = 2 << 30
    outcome = None

    @classmethod
    def stop_during_the_copy(cls):
        """Runs once for the class: the quarantine, SIGTERM while it copies, what was left."""
        if cls.outcome is not None:
            return cls.outcome
        cls.outcome = {}
        # Distinct blocks, so a block lost or repeated changes the digest.
        block = bytearray(os.urandom(1 << 20))
        digest = hashlib.sha256()
        with open(cls.ns.path("/tmp/big"), "wb") as f:
            for i in range(cls.SIZE >> 20):
                block[:8] = i.to_bytes(8, "little")
                f.write(block)
                digest.update(block)
        cls.outcome["digest"] = digest.hexdigest()
        store = cls.ns.path(STORE)

        # The agent's own process (unshare and sh exec it): only its descriptors are looked
        # at, so the copy is seen within milliseconds of its start even on a busy machine,
        # long before 2 GiB are through.
        fds = "/proc/%d/fd" % cls.agent.proc.pid

        def copying():
            # The copy is an unnamed file of the store, open in the agent with data in it.
            try:
                for fd in os.listdir(fds):
                    link = os.readlink(os.path.join(fds, fd))
                    if (link.startswith(STORE + "/") and link.endswith("(deleted)")
                            and os.stat(os.path.join(fds, fd)).st_size > 0):
                        return True
            except OSError:
                pass
            return False
        cls.server.send(json.dumps({"type": "execute_tool", "request_id": 1,
                                    "tool_name": "quarantine_file",
                                    "params": {"file_path": "/tmp/big"}}))
        cls.outcome["copying"] = wait_until(copying, 30, interval=0.005)
        started = time.monotonic()
        cls.agent.proc.send_signal(signal.SIGTERM)
        cls.outcome["status"] = cls.agent.wait_exit(STOP_BOUND)
        cls.outcome["elapsed"] = time.monotonic() - started
        cls.outcome["store"] = sorted(os.listdir(store)) if os.path.isdir(store) else []
        source = cls.ns.path("/tmp/big")
        cls.outcome["source_size"] = os.path.getsize(source) if os.path.exists(source) else None
        if cls.outcome["source_size"] is not None:
            digest = hashlib.sha256()
            with open(source, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    digest.update(chunk)
            cls.outcome["source_digest"] = digest.hexdigest()
        return cls.outcome

    def test_sigterm_during_the_copy_exits_and_keeps_the_source(self):
        out = self.stop_during_the_copy()
        self.assertTrue(out["copying"], "the copy into the store was never seen")
        self.assertEqual(out["status"], 0)
        self.assertLess(out["elapsed"], STOP_BOUND)
        self.assert_closed_normally()
        self.assertEqual(self.server.messages("tool_result"), [])
        self.assertEqual(out["source_size"], self.SIZE)
        self.assertEqual(out["source_digest"], out["digest"])

    # The copy is made as an unnamed file before any name is taken: a process ended in the
    # middle leaves nothing in the store, not even a side file.
    def test_sigterm_during_the_copy_leaves_nothing_in_the_store(self):
        out = self.stop_during_the_copy()
        self.assertTrue(out["copying"], "the copy into the store was never seen")
        self.assertEqual(out["store"], [])


class TempCleanupBesideAHungMount(NamespacedAgentTestCase):
    TOKEN = "hung-mount-cleanup-beside-token"
    MOUNT = "read"
    DEADLINE = int(8 * SLOWDOWN)

    # The walk refuses a mount point before it enters it, so the dead file system is never
    # asked anything.
    def test_dry_run_counts_the_files_beside_the_mount_without_entering_it(self):
        for inside, size in (("/tmp/a", 1 << 20), ("/tmp/sub/b", 512 << 10),
                             ("/var/tmp/c", 512 << 10)):
            os.makedirs(os.path.dirname(self.ns.path(inside)), exist_ok=True)
            with open(self.ns.path(inside), "wb") as f:
                f.truncate(size)
        before = self.ns.fuse_requests()
        started = time.monotonic()
        r = self.server.tool("clean_temp_files", conn=self.conn, timeout=self.DEADLINE + 10)
        elapsed = time.monotonic() - started
        result = r["result"]
        self.assertNotEqual(result, {"error": "Tool timed out after %d seconds" % self.DEADLINE})
        self.assertLess(elapsed, self.DEADLINE / 2)
        self.assertEqual(result["dry_run"], True)
        self.assertEqual(result["directories_scanned"], ["/tmp", "/var/tmp"])
        self.assertEqual((result["files_found"], result["files_deleted"]), (3, 0))
        self.assertEqual((result["total_size_mb"], result["space_freed_mb"]), (2.0, 0))
        # Nothing reached the mounted file system, not even a look at its root.
        self.assertEqual(self.ns.fuse_requests(), before)
        for inside in ("/tmp/a", "/tmp/sub/b", "/var/tmp/c"):
            self.assertTrue(os.path.exists(self.ns.path(inside)))


if __name__ == "__main__":
    unittest.main()
