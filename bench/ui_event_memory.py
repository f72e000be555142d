#!/usr/bin/env python3
"""Memory of the desktop agent while large UI events reach a page that does not listen to them.

Serves the cloud's WebSocket endpoint on loopback (the server of message_memory.py), stores a device
token, starts the desktop agent against it (the setup wizard is shown and subscribes to no event),
waits for its registration, reads its resident size, sends COUNT config_update messages of SIZE MB
(each becomes a `config-updated` event carrying the data as it came), then a probe task whose error
reply shows that all of them have been handled, lets the main loop take the events, and reads the
resident size again.

Run inside a display and a session bus, e.g.
  bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -noreset" \\
    python3 bench/ui_event_memory.py build/default/src/main/orvane-agent [--headless] [COUNT] [SIZE_MB]
With --headless the same messages go to the headless agent, which has no page: what the cloud link
alone keeps.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from message_memory import await_probe, connected_agent, frame, peak_kb  # noqa: E402


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    args = sys.argv[1:]
    headless = "--headless" in args  # the same messages without the shell, for comparison
    args = [a for a in args if a != "--headless"]
    agent = os.path.abspath(args[0])
    count = int(args[1]) if len(args) > 1 else 38
    size = int(float(args[2]) * 1000 * 1000) if len(args) > 2 else 15 * 1000 * 1000
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               XDG_CACHE_HOME=f"{home}/cache", NO_AT_BRIDGE="1")
    if headless:
        env["ORVANE_DEVICE_TOKEN"] = "bench-token"
    else:
        subprocess.run([agent, "--set-device-token"], input=b"bench-token", env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    args = [agent] + (["--headless"] if headless else [])
    with connected_agent(args, env, read_timeout=300) as (proc, conn, peer):
        time.sleep(3)  # the page (if any) has loaded by now
        before = rss_kb(proc.pid)
        prefix, suffix = '{"type":"config_update","data":{"x":"', '"}}'
        started = time.monotonic()
        for i in range(count):
            filler = chr(ord("a") + i % 26) * (size - len(prefix) - len(suffix))
            conn.sendall(frame((prefix + filler + suffix).encode()))
        await_probe(conn, peer)
        elapsed = time.monotonic() - started
        time.sleep(3)  # the events handed to the main loop are queued by now
        after = rss_kb(proc.pid)
        print(f"{'headless ' if headless else ''}{count} x {size / 1e6:.0f} MB config_update: resident {before / 1024:.0f} MB before, "
              f"{after / 1024:.0f} MB after (peak {peak_kb(proc.pid) / 1024:.0f} MB); handled in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
