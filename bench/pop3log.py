#!/usr/bin/python3
"""pop3log.py - the protocol log of one POP3 client's conversation.

The check figures compare clients that are meant to hold the same
conversation; this shows which commands each one really sends.  It
relays one connection between the client and the real server, and
writes the command words the client sent, in order, on one line of
LOGFILE (for example "USER PASS STAT QUIT").  Only the first word of a
command line is written, so neither a password nor an AUTH argument ever
reaches the log; lines of a SASL exchange that follow an AUTH are
written as "*".

    pop3log.py LISTEN_PORT UPSTREAM_PORT LOGFILE [UPSTREAM_HOST]

Listens on 127.0.0.1, relays to UPSTREAM_HOST (default 127.0.0.1; the
benchmark names its address without STLS, so the words stay readable),
creates LOGFILE.ready once it listens, serves exactly one connection,
then exits.
"""
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def main(argv):
    lport, uport, logfile = int(argv[1]), int(argv[2]), argv[3]
    uhost = argv[4] if len(argv) > 4 else "127.0.0.1"
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", lport))
    lsock.listen(1)
    open(logfile + ".ready", "w").close()
    lsock.settimeout(60)
    client, _ = lsock.accept()
    upstream = socket.create_connection((uhost, uport), 10)
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    words = []
    held = b""
    in_sasl = False
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            upstream.sendall(data)
            held += data
            while b"\n" in held:
                line, held = held.split(b"\n", 1)
                word = line.strip().split(b" ", 1)[0].decode("ascii", "replace").upper()
                if in_sasl:
                    words.append("*")
                    in_sasl = False
                else:
                    words.append(word)
                    in_sasl = word == "AUTH" and len(line.strip().split(b" ")) == 2
    except OSError:
        pass
    try:
        upstream.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    back.join(10)
    with open(logfile, "a") as f:
        f.write(" ".join(words) + "\n")


if __name__ == "__main__":
    main(sys.argv)
