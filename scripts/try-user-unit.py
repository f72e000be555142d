#!/usr/bin/env python3
"""Runs the packaged user unit (packaging/orvane-agent.service, sandbox and all) under a real user
service manager and checks that the headless agent still does its work inside it: it connects to a
loopback cloud with its token file, announces the same hardware record as outside the unit, runs an
OCR task with the real tesseract and a PDF task with the real pdftotext on documents in the home
folder, and stays active. Needs root (it prepares the user's home) and a user whose service manager
runs (`systemctl --user` answers for that user).

Usage: scripts/try-user-unit.py USER AGENT_BINARY
The agent binary is copied into ~USER/.local/lib/orvane-agent-try/; the unit goes to
~USER/.config/systemd/user/ with a drop-in that points ExecStart there and at the loopback cloud.
Everything is removed again at the end.
"""
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from message_memory import Peer, frame  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
UNIT = "orvane-agent.service"
OCR_TEXT = "Sandbox check"


def as_user(user, args, **kw):
    env = {"HOME": user.pw_dir, "XDG_RUNTIME_DIR": f"/run/user/{user.pw_uid}", "PATH": "/usr/bin:/bin",
           "USER": user.pw_name}
    return subprocess.run(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups"] + args,
                          env=env, capture_output=True, text=True, **kw)


def put(user, path, data, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)
    d = os.path.dirname(path)
    while d.startswith(user.pw_dir) and d != user.pw_dir:
        os.chown(d, user.pw_uid, user.pw_gid)
        d = os.path.dirname(d)
    os.chown(path, user.pw_uid, user.pw_gid)


def make_documents(user, docs):
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "scan.png")
        subprocess.run(["convert", "-size", "900x200", "xc:white", "-fill", "black", "-pointsize", "72",
                        "-annotate", "+40+130", OCR_TEXT, png], check=True)
        ps = os.path.join(tmp, "doc.ps")
        with open(ps, "w") as f:
            f.write("%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Quarterly figures) show showpage\n")
        pdf = os.path.join(tmp, "doc.pdf")
        subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", f"-sOutputFile={pdf}", ps], check=True)
        for name in ("scan.png", "doc.pdf"):
            with open(os.path.join(tmp, name), "rb") as f:
                put(user, os.path.join(docs, name), f.read(), 0o600)


def sandbox_properties():
    """The unit's settings from its sandbox section on, as systemd-run properties."""
    lines = open(os.path.join(ROOT, "packaging", UNIT)).read().split("# Sandboxing", 1)[1].split("[Install]")[0]
    return [l for l in lines.splitlines()[1:] if l and not l.startswith("#")]


def task(conn, peer, task_id, task_type, payload):
    conn.sendall(frame(json.dumps({"type": "task_assign", "data": {
        "task_id": task_id, "task_type": task_type, "payload": payload}}).encode()))
    while True:
        msg = peer.read_text()
        if msg.get("type") in ("task_result", "task_error") and msg["data"].get("task_id") == task_id:
            return msg


def main():
    user = pwd.getpwnam(sys.argv[1])
    agent = os.path.abspath(sys.argv[2])
    home = user.pw_dir
    bin_dir = os.path.join(home, ".local/lib/orvane-agent-try")
    unit_dir = os.path.join(home, ".config/systemd/user")
    docs = os.path.join(home, "Documents")
    failures = []

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    port = listener.getsockname()[1]

    put(user, os.path.join(bin_dir, "orvane-agent-headless"), open(agent, "rb").read(), 0o755)
    put(user, os.path.join(unit_dir, UNIT), open(os.path.join(ROOT, "packaging", UNIT)).read(), 0o644)
    put(user, os.path.join(unit_dir, UNIT + ".d", "try.conf"),
        f"[Service]\nExecStart=\nExecStart={bin_dir}/orvane-agent-headless --server-url http://127.0.0.1:{port}\n"
        f"Environment=ORVANE_DOCUMENT_ROOTS=%h/Documents\n", 0o644)
    put(user, os.path.join(home, ".config/orvane-agent/device-token"), "try-token\n", 0o600)
    os.chmod(os.path.join(home, ".config/orvane-agent"), 0o700)
    make_documents(user, docs)
    outside = json.loads(as_user(user, [agent, "hardware"], check=True).stdout)
    try:
        as_user(user, ["systemctl", "--user", "daemon-reload"], check=True)
        started = as_user(user, ["systemctl", "--user", "start", UNIT])
        if started.returncode != 0:
            raise SystemExit(f"the unit did not start: {started.stderr}")
        conn, _ = listener.accept()
        conn.settimeout(120)
        peer = Peer(conn)
        peer.handshake()
        caps = peer.read_text()
        print("registration:", caps.get("type"))
        inside = caps["data"]["hardware"]
        for key in sorted(set(inside) | set(outside)):
            # Free memory and space move between the two readings; what they are is compared.
            a, b = inside.get(key), outside.get(key)
            if key.startswith("available") or key.endswith("available_gb"):
                a, b = type(a), type(b)
            if a != b:
                failures.append(f"hardware {key}: {inside.get(key)!r} inside the unit, {outside.get(key)!r} outside")
        ocr = task(conn, peer, "ocr", "ocr", {"file_path": os.path.join(docs, "scan.png")})
        print("ocr:", json.dumps(ocr["data"])[:200])
        if ocr["type"] != "task_result" or OCR_TEXT.lower() not in json.dumps(ocr["data"]).lower():
            failures.append(f"OCR inside the unit: {ocr}")
        pdf = task(conn, peer, "pdf", "process_document", {"file_path": os.path.join(docs, "doc.pdf")})
        print("pdf:", json.dumps(pdf["data"])[:200])
        if pdf["type"] != "task_result" or "Quarterly figures" not in json.dumps(pdf["data"]):
            failures.append(f"PDF inside the unit: {pdf}")
        pid = as_user(user, ["systemctl", "--user", "show", "-p", "MainPID", "--value", UNIT]).stdout.strip()
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        print("agent process: Seccomp", status.get("Seccomp"), "NoNewPrivs", status.get("NoNewPrivs"),
              "CapBnd", status.get("CapBnd"))
        if status.get("Seccomp") != "2" or status.get("NoNewPrivs") != "1":
            failures.append(f"the agent runs without its system call filter: {status}")
        # tesseract with several OpenMP threads, which the agent does not use by default.
        omp = as_user(user, ["systemd-run", "--user", "--wait", "--pipe", "--quiet"] +
                      [f"--property={p}" for p in sandbox_properties()] +
                      ["env", "OMP_THREAD_LIMIT=4", "tesseract", os.path.join(docs, "scan.png"), "stdout"])
        print("tesseract with 4 OpenMP threads in the same sandbox:", omp.returncode, omp.stdout.strip())
        if omp.returncode != 0 or OCR_TEXT not in omp.stdout:
            failures.append(f"tesseract with OpenMP threads: {omp.stdout} {omp.stderr}")
        state = as_user(user, ["systemctl", "--user", "show", "-p", "ActiveState,SubState,NRestarts", UNIT]).stdout
        print(state.strip().replace("\n", ", "))
        if "ActiveState=active" not in state or "NRestarts=0" not in state:
            failures.append(f"the unit is not running cleanly: {state}")
    finally:
        as_user(user, ["systemctl", "--user", "stop", UNIT])
        shutil.rmtree(bin_dir, ignore_errors=True)
        shutil.rmtree(os.path.join(unit_dir, UNIT + ".d"), ignore_errors=True)
        os.remove(os.path.join(unit_dir, UNIT))
        shutil.rmtree(docs, ignore_errors=True)
        as_user(user, ["systemctl", "--user", "daemon-reload"])
    for f in failures:
        print("FAILED:", f)
    print("all checks passed" if not failures else f"{len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
