#!/usr/bin/env python3
"""/api/windows and /api/action through the agent, one request at a time over
one kept connection, beside the same tmux command run by hand as a process
(for scripts/bench-agent).

Usage: bench-views.py AGENT_PORT SESSION ROUNDS  (TMUX_TMPDIR names the server)
"""
import http.client
import json
import statistics
import subprocess
import sys
import time

# The format the agent lists windows in.
WINDOW_FORMAT = ("#{window_index}|#{window_width}|#{window_active}|#{pane_current_command}|#{pane_id}|#{pane_tty}|"
                 "#{@kelm_restored}|#{@kelm_restored_agent}|#{window_id}|#{window_panes}|#{window_zoomed_flag}|"
                 "#{pane_current_path}|#{window_name}")


def timed(f, rounds):
    f()  # warm
    took = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        f()
        took.append(time.perf_counter() - t0)
    return statistics.median(took)


def main():
    port, session, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    conn = http.client.HTTPConnection("127.0.0.1", port)

    def ask(method, path, body=None):
        conn.request(method, path, body=body, headers={"content-type": "application/json"} if body else {})
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit(f"{method} {path}: {r.status}")

    def tmux(*args):
        subprocess.run(["tmux", *args], check=True, stdout=subprocess.DEVNULL)

    action = json.dumps({"session": session, "action": "next-window", "target": "", "client": "benchv"})
    rows = [
        ("/api/windows p50 ms", lambda: ask("GET", f"/api/windows?session={session}&client=benchv"),
         "tmux list-windows", lambda: tmux("list-windows", "-t", f"={session}:", "-F", WINDOW_FORMAT)),
        ("/api/action next-window p50 ms", lambda: ask("POST", "/api/action", action),
         "tmux next-window", lambda: tmux("next-window", "-t", f"={session}:")),
    ]
    print("  %-34s %14s %14s %10s" % ("", "agent", "tmux process", "ratio"))
    for name, via, _, by_hand in rows:
        a, t = timed(via, rounds), timed(by_hand, rounds)
        print("  %-34s %14.3f %14.3f %10.2f" % (name, a * 1000, t * 1000, a / t))


main()
