#!/usr/bin/python3
"""mkprofile.py - the benchmark's xMEL profile file.

The benchmark runs xMEL and its peers against the same mailbox with the
same credentials and without any password store: fetchmail keeps its
password in its rc file, and xMEL reads a settings record that still
carries the password in its own field (the form of records written before
passwords moved to the keyring).  This writes such a profile: the compact
884-byte file with one application "XMELS", one key "XMELS" and the
808-byte record as its value.

    mkprofile.py OUT SERVER PORT USER [POLLMIN [SOUND [X Y SCREENCX SCREENCY]]]

The password is read from standard input (one line), so that it never
appears on a command line; an empty line is taken only with
MKPROFILE_NO_PASSWORD=1 (a record whose password is in the keyring).  OUT is created with mode 0600.
"""
import os
import struct
import sys

RECORD_SIZE = 808
APP = b"XMELS\0"
KEY = b"XMELS\0"


def field(text, size):
    raw = text.encode("utf-8")
    if len(raw) > size - 1:
        sys.exit("mkprofile.py: %r does not fit a %d-byte field" % (text, size))
    return raw + b"\0" * (size - len(raw))


def record(server, port, user, password, poll_minutes, sound, pos):
    x, y, cx, cy = pos
    rec = struct.pack("<iiiiIii", x, y, cx, cy, poll_minutes, 1, sound)
    rec += field(server, 128) + field(port, 33) + field(user, 33) + field(password, 33)
    rec += field("", 260) + field("", 33) + field("", 260)
    assert len(rec) == RECORD_SIZE
    return rec


def profile(value):
    # Header, application record, its name, key record, key name, value:
    # the compact order, every offset from byte 0.
    off_app = 20
    off_app_name = off_app + 20
    off_key = off_app_name + len(APP)
    off_key_name = off_key + 24
    off_value = off_key_name + len(KEY)
    total = off_value + len(value)
    out = struct.pack("<IIIII", 0xFFFFFFFF, off_app, total, 0, 0)
    out += struct.pack("<IIIHHI", 0, off_key, 0, len(APP), len(APP), off_app_name) + APP
    out += struct.pack("<IIHHIHHI", 0, 0, len(KEY), len(KEY), off_key_name,
                       len(value), len(value), off_value) + KEY
    out += value
    assert len(out) == total == 884
    return out


def main(argv):
    if len(argv) < 5:
        sys.exit(__doc__.split("\n\n")[2])
    out, server, port, user = argv[1:5]
    poll_minutes = int(argv[5]) if len(argv) > 5 else 10
    sound = int(argv[6]) if len(argv) > 6 else 0
    pos = tuple(int(v) for v in argv[7:11]) if len(argv) > 10 else (0, 0, 0, 0)
    password = sys.stdin.readline().rstrip("\r\n")
    if not password and os.environ.get("MKPROFILE_NO_PASSWORD") != "1":
        sys.exit("mkprofile.py: no password on standard input")
    data = profile(record(server, port, user, password, poll_minutes, sound, pos))
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
