#!/usr/bin/python3
"""capafilter.py - a POP3 server that does not read ahead, made from one
that does.

The round-trip figures need a server that lists no PIPELINING beside one
that does, both the same Dovecot.  This relays connections between the
clients and the real server and drops the line "PIPELINING" from what the
server sends (Dovecot sends its capability list in one segment, so the
line never straddles two reads); everything else passes unchanged in
both directions, segment by segment, with TCP_NODELAY on both legs.

    capafilter.py LISTEN_HOST LISTEN_PORT UPSTREAM_HOST UPSTREAM_PORT READYFILE

Creates READYFILE once it listens and serves until it is stopped.
"""
import socket
import sys
import threading


def nodelay(s):
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def pump(src, dst, filtered):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if filtered:
                data = data.replace(b"\r\nPIPELINING\r\n", b"\r\n")
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client, upstream_addr):
    try:
        upstream = socket.create_connection(upstream_addr, 10)
    except OSError:
        client.close()
        return
    nodelay(client)
    nodelay(upstream)
    back = threading.Thread(target=pump, args=(upstream, client, True), daemon=True)
    back.start()
    pump(client, upstream, False)
    back.join(30)
    client.close()
    upstream.close()


def main(argv):
    if len(argv) != 6:
        sys.exit(__doc__.split("\n\n")[2])
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((argv[1], int(argv[2])))
    lsock.listen(16)
    open(argv[5], "w").close()
    while True:
        client, _ = lsock.accept()
        threading.Thread(target=serve, args=(client, (argv[3], int(argv[4]))), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv)
