#!/usr/bin/python3
"""poplib_check.py - the Python peer of the check figures.

One mailbox check with the standard library's poplib, the same
conversation as xMEL's (greeting, USER, PASS, STAT, QUIT), plain, over
TLS from the first byte, or in TLS after STLS (with CAPA before it, as
xMEL does), with the certificate checked against the CA file of
SSL_CERT_FILE.  The credentials come from a file (user on the first
line, password on the second), like fetchmail's rc file and curl's netrc,
so the password never appears on a command line.

    poplib_check.py HOST PORT CREDFILE [tls|stls]

Prints the message count.
"""
import poplib
import ssl
import sys


def main(argv):
    host, port, credfile = argv[1], int(argv[2]), argv[3]
    with open(credfile) as f:
        user = f.readline().rstrip("\n")
        password = f.readline().rstrip("\n")
    mode = argv[4] if len(argv) > 4 else "plain"
    if mode == "tls":
        box = poplib.POP3_SSL(host, port, context=ssl.create_default_context(), timeout=45)
    else:
        box = poplib.POP3(host, port, timeout=45)
        if mode == "stls":
            box.stls(ssl.create_default_context())  # sends CAPA first
    box.user(user)
    box.pass_(password)
    count, _ = box.stat()
    box.quit()
    print(count)


if __name__ == "__main__":
    main(sys.argv)
