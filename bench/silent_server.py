#!/usr/bin/python3
"""silent_server.py - a POP3 server that never answers.

It accepts every connection and never writes a byte: the greeting never
comes.  The load figure starts 200 polls against it at once, and each
poll must give up on its own deadline.  The server keeps every
connection open until the client closes it, and keeps two counts in
COUNTFILE (rewritten whole after each change): connections accepted so
far, and connections still open.

    silent_server.py HOST PORT COUNTFILE

Runs until it gets SIGTERM.  Loopback only: HOST must be a loopback
address.
"""
import ipaddress
import os
import selectors
import signal
import socket
import sys
import time


def write_counts(path, accepted, open_now, longest_ms):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d %d\n" % (accepted, open_now, longest_ms))
    os.replace(tmp, path)


def main(argv):
    host, port, countfile = argv[1], int(argv[2]), argv[3]
    if not ipaddress.ip_address(host).is_loopback:
        sys.exit("silent_server.py: %s is not a loopback address" % host)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    lsock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, port))
    lsock.listen(1024)
    lsock.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(lsock, selectors.EVENT_READ, None)
    accepted = 0
    open_now = 0
    longest_ms = 0
    write_counts(countfile, accepted, open_now, longest_ms)
    while True:
        for key, _ in sel.select():
            if key.data is None:
                while True:
                    try:
                        conn, _ = lsock.accept()
                    except BlockingIOError:
                        break
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ, time.monotonic())
                    accepted += 1
                    open_now += 1
                write_counts(countfile, accepted, open_now, longest_ms)
            else:
                conn = key.fileobj
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    held_ms = int((time.monotonic() - key.data) * 1000)
                    longest_ms = max(longest_ms, held_ms)
                    sel.unregister(conn)
                    conn.close()
                    open_now -= 1
                    write_counts(countfile, accepted, open_now, longest_ms)


if __name__ == "__main__":
    main(sys.argv)
