#!/usr/bin/env python3
"""Desktop agent figures: bridge round trip, memory shown and hidden, idle CPU, time to page load.

Run inside a display and a session bus, e.g.
  bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -noreset" \
    python3 bench/desktop_bench.py build/release/src/main/orvane-agent
Standard library only; drives the agent through WebKitWebDriver on loopback.
"""
import json, os, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.request

AGENT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/default/src/main/orvane-agent")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "index.html")
PAGE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wd(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.loads(r.read())


def tree(pid):
    """The process and all its descendants. A child is listed under the thread that started it (the
    agent starts its window process from a runtime thread), so every thread's list is read."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tids:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
    return out


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE // 1024
    except OSError:
        return 0


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory(root):
    procs = tree(root)
    ui = rss_kib(root)
    webkit = sum(rss_kib(p) for p in procs if name(p).startswith("WebKit"))
    return ui, webkit


def cpu_ticks(root, only=None):
    total = 0
    for p in ([root] if only == "ui" else [q for q in tree(root) if name(q).startswith("WebKit")] if only == "webkit"
              else tree(root)):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def main():
    home = tempfile.mkdtemp(prefix="orvane-bench-")
    for k, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
        os.makedirs(os.path.join(home, sub))
        os.environ[k] = os.path.join(home, sub)
    os.environ["NO_AT_BRIDGE"] = "1"

    # Time to the page's load in the agent (started directly, no driver): from exec to "Page loaded".
    loads = []
    for _ in range(5):
        t0 = time.monotonic()
        p = subprocess.Popen([AGENT, "--server-url", "http://127.0.0.1:1"], stderr=subprocess.PIPE,
                             env=dict(os.environ, ORVANE_LOG="info"), text=True)
        for line in p.stderr:
            if "Page loaded" in line:
                loads.append(time.monotonic() - t0)
                break
        p.send_signal(signal.SIGKILL)
        p.wait()
    print(f"load average: {os.getloadavg()[0]:.1f}")
    print(f"start to page loaded: median {statistics.median(loads):.3f} s over {len(loads)} starts "
          f"({', '.join(f'{x:.2f}' for x in loads)})")

    # A stand-in tray host, so that a close request hides the window.
    host_bin = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(AGENT))), "tests", "shell",
                            "standin_tray_host")
    host = subprocess.Popen([host_bin], stdout=subprocess.PIPE, text=True)
    host.stdout.readline()

    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                wd(port, "GET", "/status")
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": AGENT, "args": ["--automation", "--server-url", "http://127.0.0.1:1"]}}}}
        sid = wd(port, "POST", "/session", caps)["value"]["sessionId"]
        # The agent this driver started, not another one running on the machine.
        pid = next(p for p in tree(driver.pid) if name(p) == "orvane-agent")

        def run(script, args=()):
            return wd(port, "POST", f"/session/{sid}/execute/async", {"script": script, "args": list(args)})["value"]

        while run("arguments[0](document.readyState)") != "complete":
            time.sleep(0.1)
        time.sleep(2)

        # Bridge round trip: invoke('get_watch_folders') page -> core -> page, next to a bare message
        # with reply answered at once on the main thread (the same handler, a request it refuses).
        # WebKit rounds performance.now() to 1 ms, so calls are timed in batches of 20 and the
        # figures are per call: median and 99th percentile over 300 batches, alternating the two.
        rt = run("""
          const [batches, per, done] = [arguments[0], arguments[1], arguments[2]];
          const h = window.webkit.messageHandlers.orvane;
          (async () => {
            const bridge = [], bare = [];
            for (let b = 0; b < batches; b++) {
              let t = performance.now();
              for (let i = 0; i < per; i++) await window.orvane.invoke('get_watch_folders');
              bridge.push((performance.now() - t) / per);
              t = performance.now();
              for (let i = 0; i < per; i++) await h.postMessage('{"kind":"none"}').catch(() => {});
              bare.push((performance.now() - t) / per);
            }
            done({bridge, bare});
          })();""", [300, 20])

        def stats(xs):
            xs = sorted(xs)
            return statistics.median(xs) * 1000, xs[int(len(xs) * 0.99)] * 1000

        bm, bp = stats(rt["bridge"])
        rm, rp = stats(rt["bare"])
        print(f"bridge round trip get_watch_folders: median {bm:.0f} us, p99 {bp:.0f} us (per call, batches of 20)")
        print(f"bare message-with-reply round trip: median {rm:.0f} us, p99 {rp:.0f} us")
        print(f"ratio: median {bm / max(rm, 1e-9):.2f}x, p99 {bp / max(rp, 1e-9):.2f}x")

        ui, webkit = memory(pid)
        print(f"RSS shown: UI process {ui / 1024:.0f} MiB, WebKit processes {webkit / 1024:.0f} MiB")
        # Hidden: the window manager's close request, with the tray host present.
        subprocess.run([sys.executable, "-c", CLOSE_REQUEST], check=False)
        time.sleep(3)
        ui_h, webkit_h = memory(pid)
        vis = wd(port, "POST", f"/session/{sid}/execute/sync", {"script": "return document.visibilityState", "args": []})["value"]
        print(f"RSS hidden ({vis}): UI process {ui_h / 1024:.0f} MiB, WebKit processes {webkit_h / 1024:.0f} MiB")

        c0, u0, w0, t0 = cpu_ticks(pid), cpu_ticks(pid, "ui"), cpu_ticks(pid, "webkit"), time.monotonic()
        time.sleep(60)
        c1, u1, w1, t1 = cpu_ticks(pid), cpu_ticks(pid, "ui"), cpu_ticks(pid, "webkit"), time.monotonic()
        pct = lambda a, b: 100 * (b - a) / TICKS / (t1 - t0)
        print(f"idle CPU, window hidden, 60 s: {pct(c0, c1):.3f} % of a core in all "
              f"(UI process {pct(u0, u1):.3f} %, WebKit processes {pct(w0, w1):.3f} %)")
        wd(port, "DELETE", f"/session/{sid}")
    finally:
        driver.terminate()
        driver.wait()
        host.terminate()
        host.wait()

    # Reference: a bare WebKitGTK window (MiniBrowser) showing the same page file.
    if os.path.exists(MINIBROWSER):
        mb = subprocess.Popen([MINIBROWSER, "file://" + os.path.abspath(UI)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        time.sleep(8)
        ui, webkit = memory(mb.pid)
        print(f"bare WebKitGTK window (MiniBrowser, same page from file:): UI process {ui / 1024:.0f} MiB, "
              f"WebKit processes {webkit / 1024:.0f} MiB")
        mb.kill()
        mb.wait()


# WM_DELETE_WINDOW to the window titled "Orvane Agent", through Xlib by ctypes (no extra packages).
CLOSE_REQUEST = r'''
import ctypes, ctypes.util
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
d = x.XOpenDisplay(None)
x.XDefaultRootWindow.restype = ctypes.c_ulong
root = x.XDefaultRootWindow(ctypes.c_void_p(d))
r, p, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
x.XQueryTree(ctypes.c_void_p(d), ctypes.c_ulong(root), ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n))
x.XInternAtom.restype = ctypes.c_ulong
proto = x.XInternAtom(ctypes.c_void_p(d), b"WM_PROTOCOLS", 0)
delete = x.XInternAtom(ctypes.c_void_p(d), b"WM_DELETE_WINDOW", 0)
class CM(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_char * 96)]
for i in range(n.value):
    name = ctypes.c_char_p()
    if x.XFetchName(ctypes.c_void_p(d), ctypes.c_ulong(kids[i]), ctypes.byref(name)) and name.value == b"Orvane Agent":
        ev = CM(type=33, window=kids[i], message_type=proto, format=32)
        ev.l[0] = delete
        x.XSendEvent(ctypes.c_void_p(d), ctypes.c_ulong(kids[i]), 0, 0, ctypes.byref(ev))
x.XFlush(ctypes.c_void_p(d))
'''

if __name__ == "__main__":
    main()
