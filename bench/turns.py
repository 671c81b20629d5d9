#!/usr/bin/python3
"""turns.py - a relay in front of a mail server that counts the round
trips of each conversation through it.

    turns.py LISTEN_PORT SERVER_HOST SERVER_PORT DELAY_MS LOG

It listens on 127.0.0.1:LISTEN_PORT and passes each connection on to the
server.  What the server sends reaches the client DELAY_MS later, so a
client's commands sent without waiting all arrive before any answer has
reached it: a turn is a burst of the client's writes that comes after
an answer reached it, and every turn but a last one that ends the
conversation (LOGOUT, QUIT) is a round trip the client waited for.
When a connection ends, one JSON line goes to LOG: the turns, the
conversation's time from the accept to the close, and each turn's
commands (the command word only: never an argument, so no user name or
password is written).  "ready" is written once it listens.
"""
import asyncio
import json
import sys
import time

listen_port, host, port, delay_ms, log_path = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                               float(sys.argv[4]), sys.argv[5])
log = open(log_path, "a")


def words(data):
    """The command word of each line a client sent (IMAP: after the tag)."""
    out = []
    for line in data.split(b"\r\n"):
        parts = line.split()
        if not parts:
            continue
        w = parts[0]
        if len(parts) > 1 and not w.isalpha():
            w = parts[1]
            if w.upper() == b"UID" and len(parts) > 2:
                w = b"UID " + parts[2]
        out.append(w.decode("ascii", "replace").upper()[:16])
    return out


async def pump_client(reader, writer, state):
    while True:
        data = await reader.read(65536)
        if not data:
            break
        if state["answered"] or not state["turns"]:
            state["turns"].append([])
            state["answered"] = False
        state["turns"][-1] += words(data)
        writer.write(data)
        await writer.drain()
    writer.close()


async def pump_server(reader, writer, state):
    loop = asyncio.get_running_loop()
    pending = []

    def deliver(data):
        if writer.is_closing():
            return
        writer.write(data)
        state["answered"] = True

    while True:
        data = await reader.read(65536)
        if not data:
            break
        pending.append(loop.call_later(delay_ms / 1000.0, deliver, data))
    await asyncio.sleep(delay_ms / 1000.0)
    writer.close()


async def serve(c_reader, c_writer):
    t0 = time.monotonic()
    state = {"turns": [], "answered": False}
    try:
        s_reader, s_writer = await asyncio.open_connection(host, port)
    except OSError:
        c_writer.close()
        return
    await asyncio.gather(pump_client(c_reader, s_writer, state), pump_server(s_reader, c_writer, state),
                         return_exceptions=True)
    log.write(json.dumps({"turns": len(state["turns"]), "ms": (time.monotonic() - t0) * 1000,
                          "commands": state["turns"]}) + "\n")
    log.flush()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", listen_port)
    log.write("ready\n")
    log.flush()
    async with server:
        await server.serve_forever()


asyncio.run(main())
