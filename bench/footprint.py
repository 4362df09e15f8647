"""Footprint of the agent next to a reference client doing the same job the way a small script
would (Python websockets + psutil): both connect over wss to the same velarix-devserver, send a
snapshot, fetch the public address over HTTPS from the server's echo endpoint, then send a
heartbeat every second. Measured in one run, side by side: RSS and PSS (/proc/PID/smaps_rollup)
after the public-address round, and CPU in the steady state; printed with their ratios. Beside
them runs vx-wake-floor, a client that only wakes for a timer and for a reply once per second
and does nothing else: its CPU is what the two wake-ups of each heartbeat (the send and the
server's heartbeat_ack) cost on this machine, the floor under any client's figure; vx-wss-floor
does the same over a real wss control channel to the same server (OpenSSL on the socket, frames
written by hand, no event or JSON library): the floor under any wss client. A second agent
connects over plain ws to a second devserver: the difference between the two agents is what TLS
costs. Last, the pages each client touches in one second (one heartbeat round): the referenced
bits of its mappings, cleared through /proc/PID/clear_refs, counted from /proc/PID/smaps."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
from vxtest import BUILD, TEST_AGENT, Agent, DevServer, make_test_ca, wait_until  # noqa: E402

WAKE_FLOOR = os.path.join(BUILD, "bench", "vx-wake-floor")
WSS_FLOOR = os.path.join(BUILD, "bench", "vx-wss-floor")

SECONDS = int(os.environ.get("VX_BENCH_SECONDS", "60"))
# The system Python has the websockets and psutil packages (scripts/bootstrap).
SYSTEM_PYTHON = "/usr/bin/python3"
SERVICE_ENV_DROPPED = ("SSL_CERT_FILE", "SSL_CERT_DIR")

REFERENCE_CLIENT = r'''
import asyncio, json, os, platform, socket, ssl, sys, time, urllib.request
import psutil, websockets

url, ca, echo, interval = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
ctx = ssl.create_default_context()
ctx.load_verify_locations(ca)

def snapshot():
    vm = psutil.virtual_memory()
    du = psutil.disk_usage("/")
    return {"hostname": socket.gethostname(), "os_version": platform.platform(),
            "cpu_percent": psutil.cpu_percent(interval=None),
            "ram_total_gb": round(vm.total / 2**30, 2), "ram_percent": vm.percent,
            "disk_total_gb": round(du.total / 2**30, 2),
            "uptime_seconds": int(time.time() - psutil.boot_time()), "agent_version": "ref"}

def metrics():
    return {"cpu_percent": psutil.cpu_percent(interval=None),
            "ram_percent": psutil.virtual_memory().percent,
            "uptime_seconds": int(time.time() - psutil.boot_time())}

def public_ip():
    with urllib.request.urlopen(echo, context=ctx, timeout=5) as r:
        return r.read().decode().strip()

async def main():
    async with websockets.connect(url, ssl=ctx, ping_interval=20, ping_timeout=10) as ws:
        await ws.send(json.dumps({"type": "system_info", "data": snapshot()}))
        ip = await asyncio.get_running_loop().run_in_executor(None, public_ip)
        await ws.send(json.dumps({"type": "system_info", "data": {"ip_public": ip}}))
        print("ready", flush=True)
        async def reader():
            async for _ in ws:
                pass
        asyncio.create_task(reader())
        while True:
            await ws.send(json.dumps({"type": "heartbeat", "data": metrics()}))
            await asyncio.sleep(interval)

asyncio.run(main())
'''


def memory_kib(pid):
    figures = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in ("Rss:", "Pss:"):
                figures[parts[0][:-1].lower()] = int(parts[1])
    return figures["rss"], figures["pss"]


def mappings_kib(pid, top=12):
    """The largest resident mappings (RSS, PSS, anonymous KiB) of a process."""
    rss, pss, anon, cur = {}, {}, {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            p = line.split()
            if len(p) >= 5 and "-" in p[0] and not p[0].endswith(":"):
                cur = p[5] if len(p) > 5 else "[anon]"
            elif p and p[0] in ("Rss:", "Pss:", "Anonymous:"):
                d = {"Rss:": rss, "Pss:": pss, "Anonymous:": anon}[p[0]]
                d[cur] = d.get(cur, 0) + int(p[1])
    return sorted(((rss[k], pss.get(k, 0), anon.get(k, 0), k) for k in rss), reverse=True)[:top]


def pages_touched(pid, seconds=1.0):
    """Pages of every mapping the process touched in the next `seconds` (4 KiB pages)."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("1")
    time.sleep(seconds)
    kib = 0
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            if line.startswith("Referenced:"):
                kib += int(line.split()[1])
    return kib // 4


def cpu_seconds(pid):
    """CPU time of every thread of the process, from the scheduler's nanosecond counters
    (the tick-based utime/stime of /proc/PID/stat is too coarse for an idle process)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def idle_agent_setup(folder, tls=True):
    """The devserver (wss, with an HTTPS echo of the public address; without `tls`, ws and an
    HTTP echo) and a test agent, not yet started, with 1-second heartbeats and the environment
    a service gets: no trust-store variables (a shell may set SSL_CERT_FILE, which makes OpenSSL
    parse the whole bundle into memory). Returns the server, the agent, the CA file and the
    base address of the echo."""
    ca, cert, key = make_test_ca(folder)
    if tls:
        server = DevServer(tls=(cert, key), https=True, opts=["echo_ip=203.0.113.9"])
    else:
        server = DevServer(opts=["echo_ip=203.0.113.9"])
    try:
        with open(ca) as f:
            ca_text = f.read()
        if tls:
            base = "https://127.0.0.1:%d" % server.https_port
        else:
            base = "http://127.0.0.1:%d" % server.http_port
        agent = Agent(server.url, "test-token", binary=TEST_AGENT, install=True,
                      files={"cacert.pem": ca_text}, start=False,
                      env={"VX_HEARTBEAT_INTERVAL": "1",
                           "VX_TEST_PUBLIC_IP_URLS": base + "/ " + base + "/ip"})
    except BaseException:
        server.stop()
        raise
    for name in SERVICE_ENV_DROPPED:
        agent.env.pop(name, None)
    return server, agent, ca, base


def main():
    folder = tempfile.mkdtemp(prefix="vx-bench-footprint-")
    plain_folder = os.path.join(folder, "ws")
    os.mkdir(plain_folder)
    server = agent = plain_server = plain_agent = ref = floor = wss_floor = None
    try:
        server, agent, ca, base = idle_agent_setup(folder)
        agent.start()
        plain_server, plain_agent, _, _ = idle_agent_setup(plain_folder, tls=False)
        plain_agent.start()
        # The reference client gets the same environment.
        ref_env = {k: v for k, v in os.environ.items() if k not in SERVICE_ENV_DROPPED}
        ref = subprocess.Popen(
            [SYSTEM_PYTHON, "-c", REFERENCE_CLIENT,
             server.url + "/ws/agent/control?token=test-token", ca, base + "/", "1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ref_env)
        for a in (agent, plain_agent):
            if not a.wait_log("Public IP detected", timeout=60):
                raise RuntimeError("agent did not finish the public-address round")
        if ref.stdout.readline().strip() != b"ready":
            raise RuntimeError("reference client failed: " + ref.stderr.read().decode())
        floor = subprocess.Popen([WAKE_FLOOR, "1"], stdout=subprocess.PIPE)
        if floor.stdout.readline().strip() != b"ready":
            raise RuntimeError("vx-wake-floor did not start")
        wss_floor = subprocess.Popen(
            [WSS_FLOOR, "localhost", str(server.ws_port), ca, "test-token", "1"],
            stdout=subprocess.PIPE)
        if wss_floor.stdout.readline().strip() != b"ready":
            raise RuntimeError("vx-wss-floor did not connect")
        time.sleep(2)  # all settle into heartbeats
        pids = {"agent": agent.proc.pid, "agent_ws": plain_agent.proc.pid, "reference": ref.pid,
                "wake_floor": floor.pid, "wss_floor": wss_floor.pid}
        start = {k: cpu_seconds(p) for k, p in pids.items()}
        time.sleep(SECONDS)
        cpu = {k: (cpu_seconds(p) - start[k]) / SECONDS * 100 for k, p in pids.items()}
        mem = {k: memory_kib(pids[k]) for k in ("agent", "reference")}
        if os.environ.get("VX_BENCH_DETAIL"):
            for r, p, a, name in mappings_kib(pids["agent"]):
                print("# agent mapping rss %d pss %d anon %d %s" % (r, p, a, name))
        for k in ("agent", "reference"):
            print("footprint_%s_rss_kib %d" % (k, mem[k][0]))
            print("footprint_%s_pss_kib %d" % (k, mem[k][1]))
            print("footprint_%s_cpu_percent_of_one_core %.4f" % (k, cpu[k]))
        print("footprint_agent_plain_ws_cpu_percent_of_one_core %.4f" % cpu["agent_ws"])
        print("footprint_wake_floor_cpu_percent_of_one_core %.4f" % cpu["wake_floor"])
        print("footprint_wss_floor_cpu_percent_of_one_core %.4f" % cpu["wss_floor"])
        print("footprint_rss_ratio %.3f" % (mem["agent"][0] / mem["reference"][0]))
        print("footprint_pss_ratio %.3f" % (mem["agent"][1] / mem["reference"][1]))
        if cpu["reference"] > 0:
            print("footprint_cpu_ratio %.3f" % (cpu["agent"] / cpu["reference"]))
        if cpu["wake_floor"] > 0:
            print("footprint_agent_cpu_over_wake_floor %.3f" % (cpu["agent"] / cpu["wake_floor"]))
        if cpu["wss_floor"] > 0:
            print("footprint_agent_cpu_over_wss_floor %.3f" % (cpu["agent"] / cpu["wss_floor"]))
        # The agent's connection: its snapshot names a version (the reference client's is "ref").
        agent_conns = {m["conn"] for m in server.messages("system_info")
                       if m["message"].get("data", {}).get("agent_version") not in (None, "ref")}
        beats = [m for m in server.messages("heartbeat") if m["conn"] in agent_conns]
        print("footprint_agent_heartbeats_received %d" % len(beats))
        for k in ("agent", "agent_ws", "reference", "wake_floor", "wss_floor"):
            print("footprint_%s_pages_touched_in_one_second %d" % (k, pages_touched(pids[k])))
    finally:
        for p in (floor, wss_floor):
            if p:
                p.kill()
                p.wait()
                p.stdout.close()
        if ref and ref.poll() is None:
            ref.kill()
            ref.wait()
        if ref:
            ref.stdout.close()
            ref.stderr.close()
        for a in (agent, plain_agent):
            if a:
                a.stop()
                a.cleanup()
        for s in (server, plain_server):
            if s:
                s.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
