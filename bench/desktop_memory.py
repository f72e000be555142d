#!/usr/bin/env python3
"""Desktop agent against a bare WebKit window with the same page, same settings, same run.

The agent runs its window in a process of its own (orvane-agent-window), which it ends once the
window has been hidden for the grace period; the figures hidden are read after it (the agent is run
with ORVANE_WINDOW_GRACE_MS, default 5 s here, 30 s in the product). Also measured: tray "Show" of an
ended window to the window mapped with its page loaded (median and worst of --shows), with the web
process sandboxed and without (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS), through the stand-in tray
host's D-Bus menu; and the agent process alone, hidden.

For the agent and for bench/bare_webview (same page, scheme, web settings and bridge script, its
commands answered from a table recorded from the agent at the start of the run): resident (Rss),
proportional (Pss) and anonymous memory from /proc/PID/smaps_rollup per process (UI, web, network)
and in all, with the main window shown and hidden; idle CPU with the window hidden; the bridge's round
trip next to a bare message with reply; start to page loaded.

Run inside a display and a session bus, e.g.
  bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -noreset" \
    python3 bench/desktop_memory.py build/release [--idle 60] [--starts 5] [--json out.json]
Standard library only. The agent is driven through WebKitWebDriver, the reference through its stdin.
"""
import argparse, json, os, queue, re, statistics, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bench import CLOSE_REQUEST, free_port, name, tree, wd  # noqa: E402

MIB = 1024 * 1024
# Commands of the main window and the Settings tab; pause and resume are answered null without being
# called (they change the agent's state). get_watch_folders is the round trip's command.
RECORDED = ["get_status", "get_ollama_models", "get_gpu_info", "get_model_recommendation",
            "detect_ollama_status", "is_autostart_enabled", "get_watch_folders"]
WIZARD_DONE = ("localStorage.setItem('orvane-agent-wizard', JSON.stringify({completed: true, "
               "completed_at: '2026-01-01T00:00:00.000Z', ollama_installed: false, models_pulled: [], "
               "token_set: false}));")
MAIN_SHOWN = "return !!document.querySelector('.main-window') && document.body.innerText.includes('Free Disk');"
# Per call, in batches of 20 (WebKit rounds performance.now() to 1 ms), bridge and bare alternating.
ROUND_TRIP = """
  const h = window.webkit.messageHandlers.orvane; const bridge = [], bare = [];
  for (let b = 0; b < 200; b++) {
    let t = performance.now();
    for (let i = 0; i < 20; i++) await window.orvane.invoke('get_watch_folders');
    bridge.push((performance.now() - t) / 20);
    t = performance.now();
    for (let i = 0; i < 20; i++) await h.postMessage('{"kind":"none"}').catch(() => {});
    bare.push((performance.now() - t) / 20);
  }
  return {bridge, bare};
"""


def kind(pid, root):
    if pid == root:
        return "UI"
    n = name(pid)
    if n.startswith("orvane-agent-wi"):
        return "window"
    if n.startswith("WebKitWebProces"):
        return "web"
    if n.startswith("WebKitNetworkPr"):
        return "network"
    if n in ("bwrap", "xdg-dbus-proxy"):
        return "sandbox"
    return "other"


def rollup(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    out[parts[0][:-1]] = int(parts[1]) * 1024
    except OSError:
        pass
    return out


def memory(root):
    """Rss, Pss and Anonymous per process kind and in all (bytes)."""
    rows = {}
    for p in tree(root):
        r = rollup(p)
        row = rows.setdefault(kind(p, root), {"rss": 0, "pss": 0, "anon": 0})
        row["rss"] += r.get("Rss", 0)
        row["pss"] += r.get("Pss", 0)
        row["anon"] += r.get("Anonymous", 0)
    rows["all"] = {k: sum(v[k] for n, v in rows.items() if n != "all") for k in ("rss", "pss", "anon")}
    return rows


def settled_memory(root, least=5.0, most=40.0):
    """Memory once the tree's Pss has moved by less than 0.5 MiB over three readings a second apart."""
    time.sleep(least)
    last, still, end = None, 0, time.monotonic() + most
    while time.monotonic() < end:
        pss = memory(root)["all"]["pss"]
        still = still + 1 if last is not None and abs(pss - last) < MIB / 2 else 0
        if still >= 3:
            break
        last = pss
        time.sleep(1)
    return memory(root)


def cpu_ns(root):
    """CPU time of each thread of the tree (ns, from schedstat), by (process kind, tid)."""
    out = {}
    for p in tree(root):
        k = kind(p, root)
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tids:
            try:
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    out[(k, t)] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return out


def idle_cpu(root, seconds):
    """Per process kind and in all, % of a core: each thread's CPU time over the period (a thread that
    ends within it loses its share, one that starts counts whole)."""
    c0, t0 = cpu_ns(root), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_ns(root), time.monotonic()
    out = {}
    for (k, t), ns in c1.items():
        out[k] = out.get(k, 0) + 100 * (ns - c0.get((k, t), 0)) / 1e9 / (t1 - t0)
    out["all"] = sum(out.values())
    return out


def stats(xs):
    xs = sorted(xs)
    return statistics.median(xs) * 1000, xs[int(len(xs) * 0.99)] * 1000


def wait_until(pred, what, limit=120):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.1)


def median_start(argv, line_has, starts, stream):
    """Median seconds from exec to the first output line holding line_has."""
    times = []
    for _ in range(starts):
        t0 = time.monotonic()
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE if stream == "out" else None,
                             stderr=subprocess.PIPE if stream == "err" else subprocess.DEVNULL,
                             env=dict(os.environ, ORVANE_LOG="info"), text=True)
        for line in (p.stdout if stream == "out" else p.stderr):
            if line_has in line:
                times.append(time.monotonic() - t0)
                break
        p.kill()
        p.wait()
    return statistics.median(times), times


class Agent:
    """The agent under WebKitWebDriver, with a stand-in tray host so that closing hides the window."""

    def __init__(self, binary, host_bin, grace_ms):
        # Started as WebKitWebDriver would start it (--automation, the inspector's address), with a
        # grace period, and driven by a driver attached to its window process: a session started by
        # the driver would end with the window process and take the agent with it.
        self.host = subprocess.Popen([host_bin], stdout=subprocess.PIPE, text=True)
        self.host.stdout.readline()
        inspector = free_port()
        env = dict(os.environ, ORVANE_WINDOW_GRACE_MS=str(grace_ms),
                   WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
        self.agent = subprocess.Popen([binary, "--automation", "--server-url", "http://127.0.0.1:1"], env=env,
                                      stderr=subprocess.DEVNULL)
        self.pid = self.agent.pid
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", f"--target=127.0.0.1:{inspector}"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self._driver_up, "WebKitWebDriver")
        wait_until(self._session, "a session with the window process")

    def _session(self):
        try:
            self.sid = wd(self.port, "POST", "/session", {"capabilities": {"alwaysMatch": {}}})["value"]["sessionId"]
            return True
        except (OSError, KeyError, TypeError):
            time.sleep(0.5)
            return False

    def _driver_up(self):
        try:
            wd(self.port, "GET", "/status")
            return True
        except OSError:
            return False

    def js(self, body):
        script = ("const done = arguments[arguments.length - 1];"
                  f"(async () => {{ {body} }})().then(done, (e) => done({{error: String(e)}}));")
        return wd(self.port, "POST", f"/session/{self.sid}/execute/async", {"script": script, "args": []})["value"]

    def reload(self):
        wd(self.port, "POST", f"/session/{self.sid}/refresh", {})

    def hide(self):
        subprocess.run([sys.executable, "-c", CLOSE_REQUEST], check=False)

    def close(self):
        try:
            wd(self.port, "DELETE", f"/session/{self.sid}")
        except OSError:
            pass
        finally:
            self.driver.terminate()
            self.driver.wait()
            self.agent.kill()
            self.agent.wait()
            self.host.terminate()
            self.host.wait()


class Reference:
    """bench/bare_webview, driven through its stdin; its output lines arrive on a queue."""

    def __init__(self, binary, answers_file):
        self.proc = subprocess.Popen([binary, answers_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.pid = self.proc.pid
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l.rstrip("\n")) for l in self.proc.stdout],
                         daemon=True).start()

    def expect(self, prefix, limit=120):
        end = time.monotonic() + limit
        while True:
            line = self.lines.get(timeout=max(0.1, end - time.monotonic()))
            if line.startswith(prefix):
                return line

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def js(self, body):
        self.send("js " + " ".join(body.split("\n")))
        line = self.expect("js")
        if line.startswith("js-error"):
            raise RuntimeError(line)
        return json.loads(line[3:])

    def reload(self):
        self.js("setTimeout(() => location.reload(), 0); return true;")
        self.expect("loaded")

    def hide(self):
        self.send("hide")

    def close(self):
        self.send("quit")
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def measure(target, idle_seconds):
    """Main window shown, round trip, memory shown, hidden, idle CPU hidden."""
    target.js(WIZARD_DONE + " return true;")
    target.reload()
    wait_until(lambda: target.js(MAIN_SHOWN) is True, "the main window")
    rt = target.js(ROUND_TRIP)
    out = {"round_trip": {"bridge": stats(rt["bridge"]), "bare": stats(rt["bare"])}}
    out["shown"] = settled_memory(target.pid)
    target.hide()
    if isinstance(target, Agent):
        # The window process ends after the grace period (and the driver's session with it).
        wait_until(lambda: not [p for p in tree(target.pid) if name(p).startswith("orvane-agent-wi")],
                   "the end of the window process")
        wait_until(lambda: not [p for p in tree(target.pid) if name(p).startswith("WebKit")],
                   "the end of the WebKit processes")
    else:
        wait_until(lambda: target.js("return document.visibilityState;") == "hidden", "the hidden window")
    out["hidden"] = settled_memory(target.pid)
    out["webkit_hidden"] = [name(p) for p in tree(target.pid) if p != target.pid]
    out["load_average_idle"] = os.getloadavg()[0]
    out["idle_cpu"] = idle_cpu(target.pid, idle_seconds)
    return out


def window_mapped(pid):
    """True when an X window of process pid (the window process) is viewable."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if '"Orvane Agent"' not in line:
            continue
        wid = line.split()[0]
        props = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], capture_output=True, text=True).stdout
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if props.strip().endswith(f"= {pid}") and "IsViewable" in info:
            return True
    return False


def tray_event(menu, label, event="clicked"):
    """Sends a dbusmenu event ("clicked", "opened") for the item of that label to the agent's tray menu,
    as a tray host does (the root item, id 0, for label None)."""
    bus, path, ids = menu
    subprocess.run(["gdbus", "call", "--session", "--dest", bus, "--object-path", path,
                    "--method", "com.canonical.dbusmenu.Event", "--", str(ids.get(label, 0)), event, "<int32 0>", "0"],
                   capture_output=True, check=False)


def tray_open(menu):
    """Opens the agent's tray menu as a host does before the user chooses an item."""
    bus, path, _ = menu
    gdbus(bus, path, "com.canonical.dbusmenu.AboutToShow", "--", "0")
    tray_event(menu, None, "opened")


def show_times(agent_bin, host_bin, shows, sandbox, grace_ms=3000, menu_lead=None):
    """Seconds from tray "Show Settings" to the new window process's window mapped (mapped only once its
    page is drawn), each after the previous window process ended. With menu_lead, the menu is opened
    that many seconds before "Show Settings" is chosen (the agent starts its window process then). The
    grace period must be longer than that lead and the bus calls around it, or the window process
    started with the menu ends before "Show Settings" reaches it."""
    env = dict(os.environ, ORVANE_WINDOW_GRACE_MS=str(grace_ms), ORVANE_LOG="info")
    if not sandbox:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    host = subprocess.Popen([host_bin], stdout=subprocess.PIPE, text=True)
    host.stdout.readline()
    agent = subprocess.Popen([agent_bin, "--server-url", "http://127.0.0.1:1"], env=env,
                             stderr=subprocess.DEVNULL)
    times = []
    try:
        def window():
            w = [p for p in tree(agent.pid) if name(p).startswith("orvane-agent-wi")]
            return w[0] if w else None
        wait_until(lambda: window() is not None and window_mapped(window()), "the first window")
        menu = agent_menu(agent.pid)
        for _ in range(shows):
            old = window()
            subprocess.run([sys.executable, "-c", CLOSE_REQUEST], check=False)
            wait_until(lambda: old is None or not os.path.exists(f"/proc/{old}"), "the end of the window process")
            wait_until(lambda: not [p for p in tree(agent.pid) if name(p).startswith("WebKit")], "WebKit's end")
            time.sleep(1)
            if menu_lead is not None:
                tray_open(menu)
                time.sleep(menu_lead)
            t0 = time.monotonic()
            tray_event(menu, "Show Settings")
            wait_until(lambda: window() is not None and window_mapped(window()), "the shown window", limit=60)
            times.append(time.monotonic() - t0)
    finally:
        agent.kill()
        agent.wait()
        host.terminate()
        host.wait()
    return times


def gdbus(dest, path, method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                           *args], capture_output=True, text=True).stdout


def agent_menu(pid, limit=60):
    """The agent's tray menu on the session bus: (unique bus name, object path of the dbusmenu, item id
    by label)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        for n in re.findall(r"'(:[0-9.]+)'", gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus.ListNames")):
            owner = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.GetConnectionUnixProcessID", n)
            if owner.strip() != f"(uint32 {pid},)":
                continue
            tree_text = subprocess.run(["gdbus", "introspect", "--session", "--dest", n, "--object-path", "/",
                                        "--recurse"], capture_output=True, text=True).stdout
            path = None
            for line in tree_text.splitlines():
                m = re.match(r"\s*node (\S+) \{", line)
                if m:
                    path = m.group(1)
                elif "interface com.canonical.dbusmenu " in line and path:
                    layout = gdbus(n, path, "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
                    ids = {label: int(i) for i, label in
                           re.findall(r"\(([0-9]+), \{[^}]*'label': <'([^']*)'>", layout)}
                    if "Show Settings" in ids:
                        return n, path, ids
        time.sleep(0.5)
    raise RuntimeError("the agent's tray menu is not on the bus")


def table(results, state):
    kinds = ["UI", "window", "web", "network", "sandbox", "other", "all"]
    lines = [f"{state}: MiB Rss / Pss / Anonymous",
             "| | " + " | ".join(kinds) + " |", "|---|" + "---|" * len(kinds)]
    for who, r in results.items():
        m = r[state]
        cells = [f"{m[k]['rss'] / MIB:.0f} / {m[k]['pss'] / MIB:.0f} / {m[k]['anon'] / MIB:.0f}" if k in m else "-"
                 for k in kinds]
        lines.append(f"| {who} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", help="build folder holding src/main/orvane-agent and bench/bare_webview")
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--starts", type=int, default=5)
    ap.add_argument("--json")
    ap.add_argument("--grace-ms", type=int, default=5000, help="the agent's grace period in this run")
    ap.add_argument("--shows", type=int, default=7)
    ap.add_argument("--menu-lead", type=float, default=0.5,
                    help="seconds between opening the tray menu and choosing Show Settings")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    agent_bin = os.path.join(build, "src", "main", "orvane-agent")
    bare_bin = os.path.join(build, "bench", "bare_webview")
    host_bin = os.path.join(build, "tests", "shell", "standin_tray_host")

    home = tempfile.mkdtemp(prefix="orvane-bench-")
    for k, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
        os.makedirs(os.path.join(home, sub))
        os.environ[k] = os.path.join(home, sub)
    os.environ["NO_AT_BRIDGE"] = "1"
    print(f"load average at start: {os.getloadavg()[0]:.2f}", flush=True)

    results = {}
    agent = Agent(agent_bin, host_bin, args.grace_ms)
    try:
        wait_until(lambda: agent.js("return document.readyState;") == "complete", "the agent's page")
        answers = {c: {"ok": None} for c in ("pause_agent", "resume_agent")}
        for c in RECORDED:
            r = agent.js(f"try {{ return {{ok: await window.orvane.invoke('{c}')}}; }} "
                         "catch (e) { return {error: e.message}; }")
            answers[c] = r
        results["agent"] = measure(agent, args.idle)
    finally:
        agent.close()
    answers_file = os.path.join(home, "answers.json")
    with open(answers_file, "w") as f:
        json.dump(answers, f)

    ref = Reference(bare_bin, answers_file)
    try:
        ref.expect("loaded")
        results["reference"] = measure(ref, args.idle)
    finally:
        ref.close()

    load = {"agent": median_start([agent_bin, "--server-url", "http://127.0.0.1:1"], "Page loaded",
                                  args.starts, "err"),
            "reference": median_start([bare_bin, answers_file], "loaded", args.starts, "out")}
    for state in ("shown", "hidden"):
        print(table(results, state), flush=True)
    shows = {}
    for label, sandbox, lead in (("sandbox", True, None), ("no sandbox", False, None),
                                 (f"sandbox, menu open {args.menu_lead:g} s before", True, args.menu_lead)):
        try:
            shows[label] = show_times(agent_bin, host_bin, args.shows, sandbox, menu_lead=lead)
        except RuntimeError as e:
            print(f"tray Show ({label}) not measured: {e}", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.2f}")
    for k, ts in shows.items():
        print(f"tray Show of an ended window to the window mapped, page drawn ({k}): median "
              f"{statistics.median(ts):.3f} s, worst {max(ts):.3f} s ({', '.join(f'{t:.2f}' for t in ts)})")
    print("agent hidden after the grace period, its processes: " + repr(results["agent"]["webkit_hidden"]))
    for who, r in results.items():
        (bm, bp), (rm, rp) = r["round_trip"]["bridge"], r["round_trip"]["bare"]
        cpu = r["idle_cpu"]
        print(f"{who}: round trip median/p99 {bm:.0f}/{bp:.0f} us, bare message {rm:.0f}/{rp:.0f} us, "
              f"ratio {bm / max(rm, 1e-9):.2f}x; idle CPU hidden {args.idle:.0f} s: {cpu['all']:.4f} % of a core "
              f"(" + ", ".join(f"{k} {v:.4f}" for k, v in cpu.items() if k != "all") + f") at load "
              f"{r['load_average_idle']:.2f}; start to page loaded median {load[who][0]:.3f} s "
              f"({', '.join(f'{x:.2f}' for x in load[who][1])})")
        r["load"] = load[who]
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(results, answers=answers, shows=shows), f, indent=1)


if __name__ == "__main__":
    main()
