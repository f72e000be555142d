#!/usr/bin/env python3
"""Peak memory of the headless agent after one large message from the cloud.

Serves the cloud's WebSocket endpoint on loopback (a minimal server written out here, no packages),
starts `orvane-agent --headless` against it, waits for its registration, reads its peak resident
size (VmHWM), sends one message of the chosen shape, then a probe task whose error reply shows that
the message has been handled, and reads VmHWM again.

Usage: bench/message_memory.py AGENT_BINARY [SHAPE...]
Shapes: config-arrays, task-arrays, config-string, task-string (16 MiB each; see SHAPES below).
"""
import base64
import contextlib
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

MESSAGE_BYTES = 16 * 1024 * 1024 - 64  # just under the agent's 16 MiB message limit


def arrays(prefix, suffix):
    body_len = MESSAGE_BYTES - len(prefix) - len(suffix)
    n = (body_len - 1) // 3  # "[[]" + ",[]" * (n - 1) + "]"
    return prefix + "[" + ",".join(["[]"] * n) + "]" + suffix


def string(prefix, suffix):
    return prefix + '"' + "x" * (MESSAGE_BYTES - len(prefix) - len(suffix) - 2) + '"' + suffix


SHAPES = {
    "config-arrays": lambda: arrays('{"type":"config_update","data":{"x":', "}}"),
    "task-arrays": lambda: arrays('{"type":"task_assign","data":{"task_id":"big","task_type":"chat","payload":{"messages":', "}}}"),
    "config-string": lambda: string('{"type":"config_update","data":{"x":', "}}"),
    "task-string": lambda: string('{"type":"task_assign","data":{"task_id":"big","task_type":"nope","payload":{"text":', "}}}"),
}


def frame(payload: bytes, opcode=1) -> bytes:
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + n.to_bytes(2, "big")
    else:
        head += bytes([127]) + n.to_bytes(8, "big")
    return head + payload


class Peer:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.conn.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def handshake(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key")][0]
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        self.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def read_text(self):
        while True:
            b0, b1 = self.recv_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self.recv_exact(2), "big")
            elif n == 127:
                n = int.from_bytes(self.recv_exact(8), "big")
            mask = self.recv_exact(4) if b1 & 0x80 else b"\0\0\0\0"
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(self.recv_exact(n))) if n < 65536 else None
            if (b0 & 0x0F) == 1 and data is not None:
                return json.loads(data)


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


@contextlib.contextmanager
def connected_agent(args, env, read_timeout=120):
    """Starts the agent (`args`, then --server-url of a loopback listener) and yields (proc, conn, peer)
    once its first heartbeat arrived; the agent is killed at the end."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    proc = subprocess.Popen(args + ["--server-url", f"http://127.0.0.1:{port}"], env=env,
                            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        listener.settimeout(60)
        conn, _ = listener.accept()
        conn.settimeout(read_timeout)
        peer = Peer(conn)
        peer.handshake()
        while peer.read_text().get("type") != "heartbeat":
            pass
        yield proc, conn, peer
    finally:
        proc.kill()
        proc.wait()
        listener.close()


def await_probe(conn, peer):
    """Sends a task of an unknown type and waits for its error: every message sent before it has been
    handled by then."""
    probe = {"type": "task_assign", "data": {"task_id": "probe", "task_type": "nope"}}
    conn.sendall(frame(json.dumps(probe).encode()))
    while True:
        msg = peer.read_text()
        if msg.get("type") == "task_error" and msg["data"].get("task_id") == "probe":
            return


def measure(agent, shape):
    env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.mkdtemp(), "ORVANE_DEVICE_TOKEN": "bench-token"}
    with connected_agent([agent, "--headless"], env) as (proc, conn, peer):
        before = peak_kb(proc.pid)
        text = SHAPES[shape]().encode()
        started = time.monotonic()
        conn.sendall(frame(text))
        await_probe(conn, peer)
        elapsed = time.monotonic() - started
        after = peak_kb(proc.pid)
        return len(text), before, after, elapsed


def main():
    agent = sys.argv[1]
    shapes = sys.argv[2:] or list(SHAPES)
    print("| message | size | peak RSS before | peak RSS after | handled in |")
    print("|---|---|---|---|---|")
    for shape in shapes:
        size, before, after, elapsed = measure(agent, shape)
        print(f"| {shape} | {size / 1048576:.1f} MiB | {before / 1024:.0f} MB | {after / 1024:.0f} MB | {elapsed:.2f} s |",
              flush=True)


if __name__ == "__main__":
    main()
