#!/usr/bin/python3
"""push.py - the push figures: from a delivery to the new picture, idle
CPU and wake-ups with push on and off beside xbiff, memory with the
connection open, and the connections held after forced disconnects.

push.sh starts this on a private X server (scripts/with-x.sh) with a
test Dovecot of its own on loopback.  Every program it starts is stopped
by its pid and reaped.

    push.py CONFIG_JSON OUT_JSON

CONFIG_JSON:
  xmel, xbiff, firstpic     paths of the programs
  work                      a folder for logs
  profile_push              IMAP over TLS, push on (the default)
  profile_poll              the same mailbox with push=off
  maildir                   the mailbox's maildir (new/ and tmp/)
  dovecot_conf              the instance's configuration (for doveadm)
  user                      the mailbox's user
  imaps_port                the port both profiles use
  mailfile                  a mail file for xbiff
  envfile                   the instance's variables (mode 0600), where
                            the raw client below reads the password
  cafile                    the instance's CA
  deliveries, idle_s, kicks
"""
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xbench import Proc, cpu_ns, geometry, log, status, wait_until  # noqa: E402


def xmel_env():
    env = dict(os.environ)
    env.pop("XMEL_BACKEND", None)
    return env


def wakeups(pid):
    """Context switches of every live thread: each one a time the thread
    went to sleep and was woken (voluntary) or was put aside."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def per_thread(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            out[tid] = sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)
    return out


def connections(pid, port):
    """The established TCP connections of the process to the port."""
    r = subprocess.run(["ss", "-Htnp", "state", "established", "( dport = :%d )" % port],
                       capture_output=True, text=True)
    return sum(1 for line in r.stdout.splitlines() if "pid=%d," % pid in line)


def window_area(title_part):
    """The indicator's window: the first visible one whose name holds it."""
    end = time.monotonic() + 15
    while time.monotonic() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title_part],
                           capture_output=True, text=True)
        for wid in r.stdout.split():
            g = geometry(wid)
            if g.get("w", 0) >= 50:
                return g
        time.sleep(0.05)
    raise RuntimeError("the indicator's window did not appear")


def start_indicator(cfg, profile, name):
    p = Proc([cfg["xmel"], profile], "%s.log" % name, cfg, xmel_env())
    return p


def deliver_argv(cfg, i):
    """A message written into tmp/ now; the argv that moves it into new/,
    as a delivery agent's last step does."""
    name = "%d.P%dQ%d.bench" % (time.time(), os.getpid(), i)
    src = os.path.join(cfg["maildir"], "tmp", name)
    with open(src, "w") as f:
        f.write("From: bench@localhost\r\nSubject: push %d\r\n\r\nPush.\r\n" % i)
    os.chown(src, 65534, 65534)
    return ["/bin/mv", src, os.path.join(cfg["maildir"], "new", name)]


def server_notice(cfg):
    """The server's own share: a bare client in IDLE on the same inbox,
    timed from the same delivery to the server's EXISTS."""
    env = {}
    with open(cfg["envfile"]) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v.strip("'")
    ctx = ssl.create_default_context(cafile=cfg["cafile"])
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", cfg["imaps_port"]), 10), server_hostname="localhost")
    f = s.makefile("rwb", buffering=0)

    def until(start):
        while True:
            line = f.readline()
            if not line:
                raise RuntimeError("the server closed the bare client's connection")
            if line.startswith(start):
                return line

    until(b"* OK")
    pw = env["XMEL_DOVECOT_PASS"].replace("\\", "\\\\").replace('"', '\\"')
    f.write(('b1 LOGIN "%s" "%s"\r\n' % (cfg["user"], pw)).encode())
    until(b"b1 ")
    f.write(b"b2 EXAMINE INBOX\r\n")
    until(b"b2 ")
    times = []
    for i in range(cfg["deliveries"]):
        f.write(b"b3 IDLE\r\n")
        until(b"+")
        time.sleep(0.3)
        argv = deliver_argv(cfg, 1000 + i)
        t0 = time.monotonic()
        subprocess.run(argv)
        while b"EXISTS" not in f.readline():
            pass
        times.append((time.monotonic() - t0) * 1000)
        f.write(b"DONE\r\n")
        until(b"b3 ")
    f.write(b"b4 LOGOUT\r\n")
    s.close()
    log("server's notice: median %.1f ms over %d" % (statistics.median(times), len(times)))
    return {"median_ms": statistics.median(times), "min_ms": min(times), "max_ms": max(times), "runs": times}


def delivery_to_picture(cfg):
    p = start_indicator(cfg, cfg["profile_push"], "push-picture")
    try:
        g = window_area("xMEL")
        # The first count and the connection: the picture settles.
        if not wait_until(lambda: connections(p.pid, cfg["imaps_port"]) == 1, 15):
            raise RuntimeError("the push connection did not open")
        time.sleep(1.5)
        times = []
        for i in range(cfg["deliveries"]):
            r = subprocess.run([cfg["firstpic"], "change", str(g["x"]), str(g["y"]), str(g["w"]), str(g["h"]),
                                "5000", "--"] + deliver_argv(cfg, i), capture_output=True, text=True)
            out = r.stdout.strip()
            if out == "timeout" or not out:
                raise RuntimeError("no new picture after a delivery: %s %s" % (out, r.stderr))
            times.append(float(out))
            time.sleep(0.3)
        log("delivery to picture: median %.1f ms over %d" % (statistics.median(times), len(times)))
        return {"median_ms": statistics.median(times), "min_ms": min(times), "max_ms": max(times),
                "runs": times}
    finally:
        p.stop()


def idle_and_memory(cfg):
    procs = {
        "push": start_indicator(cfg, cfg["profile_push"], "idle-push"),
        "poll": start_indicator(cfg, cfg["profile_poll"], "idle-poll"),
        "xbiff": Proc([cfg["xbiff"], "-file", cfg["mailfile"]], "idle-xbiff.log", cfg),
    }
    try:
        if not wait_until(lambda: connections(procs["push"].pid, cfg["imaps_port"]) == 1, 15):
            raise RuntimeError("the push connection did not open")
        # The poll's check is over once it holds no connection; then both
        # have their first count and only wait.
        time.sleep(3)
        if not wait_until(lambda: connections(procs["poll"].pid, cfg["imaps_port"]) == 0, 30):
            raise RuntimeError("the polled indicator's check did not end")
        # What the starts left behind is over (Dovecot says "* OK Still
        # here" some seconds into IDLE, then every 2 minutes).
        time.sleep(12)
        mem = {n: status(procs[n].pid) for n in ("push", "poll")}
        start = {n: (cpu_ns(p.pid)[0], wakeups(p.pid)) for n, p in procs.items()}
        per0 = per_thread(procs["push"].pid)
        t0 = time.monotonic()
        time.sleep(cfg["idle_s"])
        wall = time.monotonic() - t0
        out = {"memory": mem, "idle_s": wall}
        for n, p in procs.items():
            ns1, w1 = cpu_ns(p.pid)[0], wakeups(p.pid)
            used = (ns1 - start[n][0]) / 1e9
            out[n] = {"cpu_s": used, "percent": 100.0 * used / wall, "wakeups": w1 - start[n][1]}
            log("idle %s: %.5f s CPU in %.1f s (%.5f %%), %d wake-ups" %
                (n, used, wall, out[n]["percent"], out[n]["wakeups"]))
        out["push_connections"] = connections(procs["push"].pid, cfg["imaps_port"])
        per1 = per_thread(procs["push"].pid)
        log("push on, wake-ups per thread: %r" % {t: per1[t] - per0.get(t, 0) for t in per1})
        return out
    finally:
        for p in procs.values():
            p.stop()


def forced_disconnects(cfg):
    p = start_indicator(cfg, cfg["profile_push"], "kicks")
    try:
        port = cfg["imaps_port"]
        if not wait_until(lambda: connections(p.pid, port) == 1, 15):
            raise RuntimeError("the push connection did not open")
        most = 1
        for i in range(cfg["kicks"]):
            subprocess.run(["doveadm", "-c", cfg["dovecot_conf"], "kick", cfg["user"]], capture_output=True)
            # Gone, then back after the first back-off (1 s).
            wait_until(lambda: connections(p.pid, port) == 0, 5, 0.01)
            end = time.monotonic() + 15
            while time.monotonic() < end:
                n = connections(p.pid, port)
                most = max(most, n)
                if n == 1:
                    break
                time.sleep(0.02)
            else:
                raise RuntimeError("no connection again after kick %d" % (i + 1))
        time.sleep(2)
        held = connections(p.pid, port)
        log("after %d forced disconnects: %d connection(s) held, at most %d" % (cfg["kicks"], held, most))
        return {"kicks": cfg["kicks"], "held": held, "most": most}
    finally:
        p.stop()


def main(argv):
    with open(argv[1]) as f:
        cfg = json.load(f)
    out = {
        "server": server_notice(cfg),
        "picture": delivery_to_picture(cfg),
        "idle": idle_and_memory(cfg),
        "disconnects": forced_disconnects(cfg),
    }
    with open(argv[2], "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main(sys.argv)
