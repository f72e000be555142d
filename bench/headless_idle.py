#!/usr/bin/env python3
"""Resident memory, mapped shared libraries and wake-ups of an idle headless agent connected to the
cloud.

Serves the cloud's WebSocket endpoint on loopback (the minimal server of message_memory.py), starts
each agent given with the token in its environment, waits for its first heartbeat, lets it sit for
a few seconds, then reads VmRSS and counts the shared objects in /proc/PID/maps. Then it counts the
agent's context switches over WAKE_SECONDS (60 s; the environment variable of that name changes it),
which covers two heartbeats: for the whole process with `perf stat -e context-switches` (threads
that start and end inside the window included), and per thread from
/proc/PID/task/TID/status (voluntary and involuntary switches of the threads alive at both ends).
An idle process switches only when it wakes, so these are its wake-ups.

Usage: bench/headless_idle.py AGENT_BINARY... (orvane-agent is started with --headless)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from message_memory import connected_agent

IDLE_SECONDS = 5


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def shared_objects(pid):
    with open(f"/proc/{pid}/maps") as f:
        paths = {line.split()[-1] for line in f if len(line.split()) >= 6}
    return sorted(p for p in paths if ".so" in os.path.basename(p))


WAKE_SECONDS = int(os.environ.get("WAKE_SECONDS", "60"))


def thread_switches(pid):
    """{tid: (name, voluntary + involuntary context switches)} of the threads alive now."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            n = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        n += int(line.split()[1])
            out[tid] = (name, n)
        except FileNotFoundError:
            pass
    return out


def wakeups(pid, seconds):
    """(whole process per second or None without perf, [(tid, name, per second)] of lasting threads)."""
    perf = None
    if shutil.which("perf"):
        perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "context-switches", "-p", str(pid), "--",
                                 "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
    before = thread_switches(pid)
    time.sleep(seconds)
    after = thread_switches(pid)
    total = None
    if perf:
        _, err = perf.communicate()
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "context-switches" and fields[0].isdigit():
                total = int(fields[0]) / seconds
    threads = [(tid, name, (n - before[tid][1]) / seconds) for tid, (name, n) in sorted(after.items(), key=lambda t: int(t[0]))
               if tid in before]
    return total, threads


def measure(agent):
    env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.mkdtemp(), "ORVANE_DEVICE_TOKEN": "bench-token"}
    args = [agent] + (["--headless"] if os.path.basename(agent) == "orvane-agent" else [])
    with connected_agent(args, env) as (proc, _, _):
        time.sleep(IDLE_SECONDS)
        rss, libs = status_kb(proc.pid, "VmRSS"), shared_objects(proc.pid)
        total, threads = wakeups(proc.pid, WAKE_SECONDS) if WAKE_SECONDS > 0 else (None, [])
        return rss, libs, total, threads

def main():
    print(f"| agent | VmRSS idle, connected | shared libraries mapped | wake-ups/s over {WAKE_SECONDS} s, whole process "
          "| wake-ups/s by thread (the threads alive throughout) |")
    print("|---|---|---|---|---|")
    for agent in sys.argv[1:]:
        rss, libs, total, threads = measure(agent)
        name = os.path.basename(agent) + (" --headless" if os.path.basename(agent) == "orvane-agent" else "")
        whole = f"{total:.3f}" if total is not None else "(no perf)"
        by_thread = ", ".join(f"{name_} {rate:.3f}" for _, name_, rate in threads if rate > 0) or "none"
        print(f"| `{name}` | {rss / 1024:.1f} MiB | {len(libs)} | {whole} | {by_thread} |", flush=True)
        if os.environ.get("SHOW_LIBS"):
            print("\n".join("  " + p for p in libs))


if __name__ == "__main__":
    main()
