#!/usr/bin/python3
"""notify.py - the figures of the new-mail notification: the indicator's
memory with notifications off and on (after one was shown), and the
round trips of the check that finds the new mail, in both cases.

notify.sh starts this on a private X server (scripts/with-x.sh) with a
test Dovecot of its own, a relay (bench/turns.py) in front of each of
its protocols and a private session bus with dunst on it.  Every program
it starts is stopped by its pid and reaped.

    notify.py CONFIG_JSON OUT_JSON

CONFIG_JSON:
  xmel                   the program
  work                   a folder for logs
  maildir                the user's maildir (new/ and tmp/)
  profiles               {"imap": {"off": PATH, "on": PATH}, ...}
  turns_logs             {"imap": PATH, ...}: the relays' logs
  runs                   runs of each figure
  settle_s               seconds between the last event and the figure
  keyring_pass_file      "" or the password (a file of mode 0600), which
                         goes into the keyring for each profile first

One run: the indicator starts and checks (its first check), a message is
delivered, a double-click on the digits checks again; with notifications
on that check shows the notification.  The figures are taken settle_s
after that check's connection closed (and, with notifications on, the
notification reached dunst).
"""
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xbench import Proc, log, status, wait_until  # noqa: E402
from push import wakeups, window_area  # noqa: E402

ROLLUP = ("Rss", "Pss", "Private_Clean", "Private_Dirty", "Anonymous")


def memory(pid):
    out = status(pid, ROLLUP)
    out["Private"] = out["Private_Clean"] + out["Private_Dirty"]
    return out


def mappings(pid):
    """RSS, private and anonymous kB per mapped file ("[anon]", "[heap]",
    ... for the rest)."""
    per = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and ":" not in parts[0]:
                name = parts[5] if len(parts) > 5 else "[anon]"
                if not name.startswith("/") and not name.startswith("["):
                    name = "[anon]"
                per.setdefault(name, {"Rss": 0, "Private": 0, "Anonymous": 0})
            elif parts[0] in ("Rss:", "Anonymous:"):
                per[name][parts[0][:-1]] += int(parts[1])
            elif parts[0] in ("Private_Clean:", "Private_Dirty:"):
                per[name]["Private"] += int(parts[1])
    return per


def turn_lines(path):
    try:
        with open(path) as f:
            return [json.loads(l) for l in f if l.startswith("{")]
    except OSError:
        return []


def dunst_shown():
    r = subprocess.run(["dunstctl", "count", "displayed"], capture_output=True, text=True)
    h = subprocess.run(["dunstctl", "count", "history"], capture_output=True, text=True)
    try:
        return int(r.stdout.strip() or 0) + int(h.stdout.strip() or 0)
    except ValueError:
        return 0


# What the run delivers: a header in ASCII, and one whose sender and
# subject are encoded words (which open GMime).
HEADERS = {
    "ascii": "From: Ann Example <ann@example.org>\r\nSubject: Tea at four, %d\r\n",
    "encoded": "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jm@example.org>\r\n"
               "Subject: =?ISO-8859-1?Q?Caf=E9_um_vier,_%d?=\r\n",
}
# The figures: notifications off, on with the ASCII header, on with the
# encoded one.
MODES = (("off", "off", "ascii"), ("on", "on", "ascii"), ("on-encoded", "on", "encoded"))


def deliver(cfg, header, i):
    """One message as a delivery agent leaves it: written in tmp/, then
    moved into new/."""
    name = "%d.P%dQ%d.notifybench" % (time.time(), os.getpid(), i)
    src = os.path.join(cfg["maildir"], "tmp", name)
    with open(src, "w") as f:
        f.write(header % i + "To: bench@localhost\r\n\r\nA new message.\r\n")
    os.chown(src, 65534, 65534)
    os.rename(src, os.path.join(cfg["maildir"], "new", name))


def one_run(cfg, proto, figure, i):
    name, mode, header = figure
    turns = cfg["turns_logs"][proto]
    before = len(turn_lines(turns))
    # (dunst stacks a notification like one still shown onto it: each run
    # starts with none shown, and each subject is another.)
    subprocess.run(["dunstctl", "close-all"], check=True)
    shown_before = dunst_shown()
    p = Proc([cfg["xmel"], cfg["profiles"][proto][mode]], "%s-%s-%d.log" % (proto, name, i), cfg)
    try:
        g = window_area("xMEL")
        if not wait_until(lambda: len(turn_lines(turns)) >= before + 1, 20):
            raise RuntimeError("the first check did not go through the relay")
        time.sleep(1)
        deliver(cfg, HEADERS[header], i)
        subprocess.run(["xdotool", "mousemove", str(g["x"] + 10), str(g["y"] + 12), "click", "--repeat", "2",
                        "--delay", "80", "1"], check=True)
        if not wait_until(lambda: len(turn_lines(turns)) >= before + 2, 20):
            raise RuntimeError("no check after the double-click")
        if mode == "on" and not wait_until(lambda: dunst_shown() > shown_before, 20):
            raise RuntimeError("no notification reached dunst")
        w0 = wakeups(p.pid)
        time.sleep(cfg["settle_s"])
        if not p.alive():
            raise RuntimeError("the indicator ended")
        mem, per = memory(p.pid), mappings(p.pid)
        mem["Wakeups"] = wakeups(p.pid) - w0
        check = turn_lines(turns)[before + 1]
        log("%s %s run %d: RSS %d kB, private %d kB, PSS %d kB, %d threads; the check: %d turns, %.0f ms %r" %
            (proto, name, i, mem["VmRSS"], mem["Private"], mem["Pss"], mem["Threads"], check["turns"],
             check["ms"], check["commands"]))
        return mem, per, check
    finally:
        p.stop()


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def main(argv):
    cfg = json.load(open(argv[1]))
    out = {}
    conf = os.path.join(cfg["work"], "dunstrc")
    open(conf, "w").close()
    dunst = Proc(["dunst", "-config", conf], "dunst.log", cfg)
    try:
        if not wait_until(lambda: subprocess.run(["dunstctl", "is-paused"], capture_output=True).returncode == 0, 10):
            raise RuntimeError("dunst did not come up on the session bus")
        if cfg.get("keyring_pass_file"):
            store_passwords(cfg)
        measure(cfg, out)
    finally:
        dunst.stop()
    json.dump(out, open(argv[2], "w"), indent=1)
    return 0


def store_passwords(cfg):
    """Each profile's password into the keyring, as the settings dialog
    leaves it (the attributes of platform/keystore.cpp)."""
    for modes in cfg["profiles"].values():
        for path in modes.values():
            with open(cfg["keyring_pass_file"], "rb") as pw:
                subprocess.run(["secret-tool", "store", "--label=xMEL benchmark", "application", "XMELS", "key",
                                "XMELS", "profile", os.path.realpath(path)], stdin=pw, check=True)


def measure(cfg, out):
    for proto in cfg["profiles"]:
        res = {}
        for figure in MODES:
            mems, pers, checks = [], [], []
            for i in range(cfg["runs"]):
                m, per, c = one_run(cfg, proto, figure, i)
                mems.append(m)
                pers.append(per)
                checks.append(c)
            res[figure[0]] = {
                "memory": {k: median_of(mems, k) for k in mems[0]},
                "runs": mems,
                "mappings": pers[len(pers) // 2],
                "all_mappings": pers,
                "checks": checks,
            }
        out[proto] = res


if __name__ == "__main__":
    sys.exit(main(sys.argv))
