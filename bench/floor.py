#!/usr/bin/python3
"""floor.py - the conversation alone: the floor under every client.

A whole-process figure is the client's own start and work plus the
conversation with the server, and the second part is the same for every
client.  This measures it by itself: one long-lived process holds the
same conversation as xMEL (connect, greeting, USER, PASS, STAT, QUIT; in
TLS from the first byte with "tls"; on a plain port CAPA after the
greeting, and with "stls" STLS and the handshake after it) again and
again, so no process start, library load or set-up lands in the figure,
and splits it by step.  What a client takes beyond this floor is its own.

    floor.py HOST PORT CREDFILE RUNS [plain|tls|stls]

CREDFILE holds the user name on its first line and the password on the
second.  Prints one JSON object: the median of the whole conversation,
and the median of each step, in milliseconds.
"""
import json
import socket
import ssl
import statistics
import sys
import time

STEPS = ["connect", "tls", "greeting", "CAPA", "STLS", "USER", "PASS", "STAT", "QUIT"]


def reply(f, what):
    if not f.readline().startswith(b"+OK"):
        raise RuntimeError("%s rejected" % what)


def once(host, port, user, password, ctx, mode):
    marks = [time.perf_counter()]
    s = socket.create_connection((host, port), 30)
    # As xMEL's check does: each line goes out at once (no Nagle).
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    marks.append(time.perf_counter())
    if mode == "tls":
        s = ctx.wrap_socket(s, server_hostname=host)
    marks.append(time.perf_counter())
    f = s.makefile("rb")
    reply(f, "greeting")
    marks.append(time.perf_counter())
    if mode != "tls":
        s.sendall(b"CAPA\r\n")
        reply(f, "CAPA")
        while f.readline().rstrip(b"\r\n") != b".":
            pass
    marks.append(time.perf_counter())
    if mode == "stls":
        s.sendall(b"STLS\r\n")
        reply(f, "STLS")
        f.close()
        s = ctx.wrap_socket(s, server_hostname=host)
        f = s.makefile("rb")
    marks.append(time.perf_counter())
    for line in (b"USER " + user, b"PASS " + password, b"STAT", b"QUIT"):
        s.sendall(line + b"\r\n")
        reply(f, line.split()[0].decode())
        marks.append(time.perf_counter())
    f.close()
    s.close()
    return [(b - a) * 1000 for a, b in zip(marks, marks[1:])]


def main(argv):
    host, port, credfile, runs = argv[1], int(argv[2]), argv[3], int(argv[4])
    mode = argv[5] if len(argv) > 5 else "plain"
    with open(credfile, "rb") as f:
        user = f.readline().rstrip(b"\n")
        password = f.readline().rstrip(b"\n")
    ctx = ssl.create_default_context() if mode != "plain" else None
    once(host, port, user, password, ctx, mode)  # warm-up
    rows = [once(host, port, user, password, ctx, mode) for _ in range(runs)]
    out = {"median": statistics.median(sum(r) for r in rows),
           "steps": {name: statistics.median(r[i] for r in rows) for i, name in enumerate(STEPS)}}
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv)
