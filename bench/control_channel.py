"""Control-channel figures: an agent connected for a while with heartbeats every second
(peak RSS, CPU seconds), and sequential execute_tool round trips of a trivial tool over
loopback (p50/p99, measured by the server between sending the request and receiving the
result)."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
from vxtest import AGENT, TEST_AGENT, Agent, DevServer, wait_until  # noqa: E402

CONNECTED_SECONDS = int(os.environ.get("VX_BENCH_SECONDS", "60"))
ROUND_TRIPS = int(os.environ.get("VX_BENCH_ROUND_TRIPS", "1000"))


def proc_figures(pid):
    with open("/proc/%d/status" % pid) as f:
        hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    return hwm, cpu


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def connected_figures():
    server = DevServer()
    agent = Agent(server.url, "test-token", binary=AGENT, env={"VX_HEARTBEAT_INTERVAL": "1"})
    try:
        server.wait_messages("heartbeat", 1)
        start_cpu = proc_figures(agent.proc.pid)[1]
        time.sleep(CONNECTED_SECONDS)
        hwm, cpu = proc_figures(agent.proc.pid)
        beats = len(server.messages("heartbeat"))
        print("connected_%ds_peak_rss_kib %d" % (CONNECTED_SECONDS, hwm))
        print("connected_%ds_cpu_seconds %.3f" % (CONNECTED_SECONDS, cpu))
        print("connected_cpu_percent_of_one_core %.4f" % ((cpu - start_cpu) / CONNECTED_SECONDS * 100))
        print("connected_heartbeats_received %d" % beats)
    finally:
        agent.stop()
        server.stop()
        agent.cleanup()


def round_trip_figures():
    server = DevServer()
    agent = Agent(server.url, "test-token", binary=TEST_AGENT, env={"VX_HEARTBEAT_INTERVAL": "60"})
    try:
        server.wait_messages("heartbeat", 1)
        for _ in range(ROUND_TRIPS):
            server.tool("test_echo", {"n": 1})
        # Every result is printed by the server before its reply reaches us, but our reader of
        # the server's output may not have taken the last lines in yet: wait for them.
        def collect():
            sent, got = {}, {}
            for e in server.events():
                if "sent" in e:
                    m = json.loads(e["sent"])
                    if m.get("type") == "execute_tool":
                        sent[m["request_id"]] = e["time"]
                elif isinstance(e.get("message"), dict) and e["message"].get("type") == "tool_result":
                    got[e["message"]["request_id"]] = e["time"]
            return sent, got
        wait_until(lambda: (lambda s, g: len(s) >= ROUND_TRIPS and all(k in g for k in s))(
            *collect()), 10)
        sent, got = collect()
        rtts = [(got[k] - sent[k]) * 1000 for k in sent if k in got]
        print("tool_round_trips %d" % len(rtts))
        print("tool_round_trip_p50_ms %.3f" % percentile(rtts, 50))
        print("tool_round_trip_p99_ms %.3f" % percentile(rtts, 99))
        print("tool_round_trip_agent_peak_rss_kib %d" % proc_figures(agent.proc.pid)[0])
    finally:
        agent.stop()
        server.stop()
        agent.cleanup()


if __name__ == "__main__":
    connected_figures()
    round_trip_figures()
