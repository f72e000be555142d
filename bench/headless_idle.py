#!/usr/bin/env python3
"""Resident memory and mapped shared libraries of an idle headless agent connected to the cloud.

Serves the cloud's WebSocket endpoint on loopback (the minimal server of message_memory.py), starts
each agent given with the token in its environment, waits for its first heartbeat, lets it sit for
a few seconds, then reads VmRSS and counts the shared objects in /proc/PID/maps.

Usage: bench/headless_idle.py AGENT_BINARY... (orvane-agent is started with --headless)
"""
import os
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


def measure(agent):
    env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.mkdtemp(), "ORVANE_DEVICE_TOKEN": "bench-token"}
    args = [agent] + (["--headless"] if os.path.basename(agent) == "orvane-agent" else [])
    with connected_agent(args, env) as (proc, _, _):
        time.sleep(IDLE_SECONDS)
        return status_kb(proc.pid, "VmRSS"), shared_objects(proc.pid)

def main():
    print("| agent | VmRSS idle, connected | shared libraries mapped |")
    print("|---|---|---|")
    for agent in sys.argv[1:]:
        rss, libs = measure(agent)
        name = os.path.basename(agent) + (" --headless" if os.path.basename(agent) == "orvane-agent" else "")
        print(f"| `{name}` | {rss / 1024:.1f} MiB | {len(libs)} |", flush=True)
        if os.environ.get("SHOW_LIBS"):
            print("\n".join("  " + p for p in libs))


if __name__ == "__main__":
    main()
