#!/usr/bin/env python3
"""WebSocket upgrades through the agent beside upgrades straight to its ttyd,
and the first screen of a terminal through the agent (for scripts/bench-agent).

Usage: bench-ws.py AGENT_PORT TTYD_PORT TTYD_TOKEN ROUNDS
"""
import base64
import json
import os
import socket
import statistics
import sys
import time


def upgrade(port, target):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    req = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: tty\r\n\r\n")
    t0 = time.perf_counter()
    s.sendall(req.encode())
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit(f"closed before the upgrade answer: {got[:200]!r}")
        got += chunk
    took = time.perf_counter() - t0
    if not got.startswith(b"HTTP/1.1 101"):
        raise SystemExit(f"not upgraded: {got[:200]!r}")
    return s, took, got[got.index(b"\r\n\r\n") + 4:]


def frame(payload, binary=False):
    mask = os.urandom(4)
    head = bytes([0x82 if binary else 0x81])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def first_screen(port, token, target):
    s, _, rest = upgrade(port, target)
    t0 = time.perf_counter()
    hello = json.dumps({"AuthToken": token, "columns": 120, "rows": 40}).encode()
    s.sendall(frame(hello))
    got = rest
    # The first frame whose payload is output ("0" then bytes) is the screen.
    while True:
        while len(got) < 2:
            got += s.recv(65536)
        n = got[1] & 0x7F
        off = 2
        if n == 126:
            while len(got) < 4:
                got += s.recv(65536)
            n = int.from_bytes(got[2:4], "big")
            off = 4
        elif n == 127:
            while len(got) < 10:
                got += s.recv(65536)
            n = int.from_bytes(got[2:10], "big")
            off = 10
        while len(got) < off + n:
            got += s.recv(65536)
        payload = got[off:off + n]
        got = got[off + n:]
        if payload[:1] == b"0" and len(payload) > 1:
            took = time.perf_counter() - t0
            s.close()
            return took


def row(*cells):
    print("  %-34s %14s %14s %10s" % cells)


def main():
    agent, ttyd, token, rounds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    via, direct = [], []
    for i in range(rounds):
        s, t, _ = upgrade(agent, f"/ws?session=bench&client=bench{i % 4}")
        via.append(t)
        s.close()
        s, t, _ = upgrade(ttyd, "/ws")
        direct.append(t)
        s.close()
        time.sleep(0.01)
    ms = lambda v: "%.2f" % (v * 1000)
    row("", "agent", "ttyd direct", "diff ms")
    row("/ws upgrade to 101, median ms", ms(statistics.median(via)), ms(statistics.median(direct)),
        ms(statistics.median(via) - statistics.median(direct)))
    q = lambda v: sorted(v)[int(len(v) * 0.9)]
    row("/ws upgrade to 101, p90 ms", ms(q(via)), ms(q(direct)), ms(q(via) - q(direct)))
    # ttyd's own: the same view made by the same command, asked of ttyd itself.
    own = lambda name: "/ws?" + "&".join("arg=" + a for a in
                                         ["new-session", "-A", "-s", name, "-t", "%3Dbench"])
    screens, owns = [], []
    for i in range(5):
        screens.append(first_screen(agent, token, f"/ws?session=bench&client=screen{i}"))
        owns.append(first_screen(ttyd, token, own(f"bench__own{i}")))
    row("first screen after hello, median ms", ms(statistics.median(screens)), ms(statistics.median(owns)),
        ms(statistics.median(screens) - statistics.median(owns)))


main()
