"""Writes cmake/hot-code.txt: the functions of the agent that run while it idles connected
(heartbeats, pings, the reads and writes of the control channel), as linker symbols. The
link places them side by side at the start of the code, so the idle agent keeps a few
64 KiB blocks of its code resident instead of one block in every corner of it (the kernel
maps code in blocks around each page touched).

Run from the checkout after a build (VX_BUILD_DIR, default build/); needs valgrind. The agent
runs under callgrind with the instrumentation off until it has connected and settled, then
on for VX_HOT_SECONDS (default 45: two keep-alive pings). A list that has gone stale only
places less well; symbols that no longer exist are passed over by the linker."""
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from footprint import idle_agent_setup  # noqa: E402

SECONDS = int(os.environ.get("VX_HOT_SECONDS", "45"))
OUT = os.path.join(ROOT, "cmake", "hot-code.txt")


def executed_functions(profile, binary):
    """The function names callgrind saw running in `binary` (demangled)."""
    names, objects, current_ob, found = {}, {}, None, set()
    pattern = re.compile(r"^(c?)(ob|fn)=\((\d+)\)(?: (.*))?$")
    with open(profile, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = pattern.match(line.rstrip("\n"))
            if not m:
                continue
            callee, kind, ident, name = m.groups()
            table = objects if kind == "ob" else names
            if name is not None:
                table[ident] = name
            if kind == "ob" and not callee:
                current_ob = objects.get(ident)
            elif kind == "fn" and not callee and current_ob == binary:
                found.add(names[ident])
    return found


def mangled_names(binary, wanted):
    """Linker symbols of `binary` whose demangled name is one of `wanted`, in address order."""
    def symbols(demangle):
        args = ["nm", "--defined-only", "-n"] + (["-C"] if demangle else []) + [binary]
        out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
        rows = []
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "tTwW":
                rows.append((parts[0], parts[2]))
        return rows
    plain = {}
    for address, name in symbols(False):
        plain.setdefault(address, []).append(name)
    result = []
    for address, name in symbols(True):
        if name in wanted:
            for m in plain.get(address, []):
                if m not in result:
                    result.append(m)
    return result


def main():
    folder = tempfile.mkdtemp(prefix="vx-hot-code-")
    profile = os.path.join(folder, "callgrind.out")
    server, agent, _, _ = idle_agent_setup(folder)
    binary = agent.binary
    agent.binary = "valgrind"
    agent.args = ["--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + profile,
                  binary]
    try:
        agent.start()
        if not agent.wait_log("Public IP detected", timeout=180):
            raise RuntimeError("the agent did not connect under callgrind")
        time.sleep(5)
        subprocess.run(["callgrind_control", "-i", "on", str(agent.proc.pid)], check=True,
                       stdout=subprocess.DEVNULL)
        time.sleep(SECONDS)
        subprocess.run(["callgrind_control", "-d", str(agent.proc.pid)], check=True,
                       stdout=subprocess.DEVNULL)
        time.sleep(2)
    finally:
        agent.stop()
        server.stop()
    dumps = [os.path.join(folder, n) for n in os.listdir(folder) if n.startswith("callgrind.out")]
    found = set()
    for d in dumps:
        found |= executed_functions(d, binary)
    symbols = mangled_names(binary, found)
    with open(OUT, "w") as f:
        f.write("# Written by bench/hot_code.py: the agent's code run while idle, placed first.\n")
        for s in symbols:
            f.write(s + "\n")
    print("hot_code_functions %d" % len(symbols))


if __name__ == "__main__":
    main()
