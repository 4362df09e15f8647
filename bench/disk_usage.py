"""check_disk_usage over one folder of a million entries (made in a temporary folder), asked
through velarix-devserver with top_n null, the request that lists every entry: the wall time
between the server sending the request and receiving the result, the agent's peak RSS during
the call (its peak is reset just before, through /proc/PID/clear_refs), its RSS a few seconds
after the result (once the agent has given memory back), and the size of the result message.
Most entries are sparse files of assorted sizes; one in a hundred is a folder holding two
small files, so the folder sums are timed too."""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
from vxtest import AGENT, Agent, DevServer, wait_until  # noqa: E402

ENTRIES = int(os.environ.get("VX_BENCH_DISK_ENTRIES", "1000000"))
SETTLE_SECONDS = 5


def make_folder(root):
    folder = os.path.join(root, "scan")
    os.mkdir(folder)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(ENTRIES):
            name = "e%07d" % i
            if i % 100 == 99:
                os.mkdir(name, dir_fd=fd)
                sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                for j in range(2):
                    f = os.open("f%d" % j, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=sub)
                    os.ftruncate(f, (i * 7919 + j) % (4 << 20))
                    os.close(f)
                os.close(sub)
            else:
                f = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                # sizes spread over 0..256 MiB (sparse: nothing is written)
                os.ftruncate(f, (i * 2654435761) % (256 << 20))
                os.close(f)
    finally:
        os.close(fd)
    return folder


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":"))


def measure(folder, binary=AGENT):
    server = agent = None
    cwd = os.getcwd()
    try:
        # The agent is asked for the folder by a path relative to its working folder: without
        # the cap, the result of a million entries has room in the devserver's 64 MiB message
        # limit only with short paths.
        os.chdir(os.path.dirname(folder))
        server = DevServer()
        agent = Agent(server.url, "test-token", binary=binary, env={"VX_HEARTBEAT_INTERVAL": "1"})
        server.wait_messages("heartbeat", 3, timeout=60)
        time.sleep(1)  # past the idle release after the second heartbeat
        pid = agent.proc.pid
        idle = status_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # resets the peak RSS
        reply = server.tool("check_disk_usage",
                            {"scan_path": os.path.basename(folder), "top_n": None},
                            timeout=600)
        peak = status_kib(pid, "VmHWM")
        sent = got = None
        for e in server.events():
            if "sent" in e:
                m = json.loads(e["sent"])
                if m.get("type") == "execute_tool" and m.get("request_id") == reply["request_id"]:
                    sent = e["time"]
            elif isinstance(e.get("message"), dict) and \
                    e["message"].get("type") == "tool_result" and \
                    e["message"].get("request_id") == reply["request_id"]:
                got = e["time"]
        result = reply.get("result") or {}
        size = len(json.dumps({"type": "tool_result", "request_id": reply["request_id"],
                               "result": result}))
        time.sleep(SETTLE_SECONDS)
        after = status_kib(pid, "VmRSS")
        print("disk_usage_1m_entries %d" % ENTRIES)
        print("disk_usage_1m_items_returned %d" % len(result.get("largest_items") or []))
        print("disk_usage_1m_result_bytes %d" % size)
        if sent is not None and got is not None:
            print("disk_usage_1m_wall_ms %.0f" % ((got - sent) * 1000))
        print("disk_usage_1m_idle_rss_kib %d" % idle)
        print("disk_usage_1m_peak_rss_kib %d" % peak)
        print("disk_usage_1m_rss_after_%ds_kib %d" % (SETTLE_SECONDS, after))
    finally:
        if agent:
            agent.stop()
            agent.cleanup()
        if server:
            server.stop()
        os.chdir(cwd)


def main():
    root = tempfile.mkdtemp(prefix="vx-bench-disk-")
    try:
        measure(make_folder(root))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
