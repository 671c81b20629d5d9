#!/usr/bin/python3
"""tlsbench.py - the TLS figures with a real user's trust store, and what
the indicator keeps in memory after a TLS poll and after an alert.

    tlsbench.py CFG.json OUT.json

CFG holds: xmel (the program, its modules beside it), host, tls_port (POP3
over TLS), plain_host and plain_port (POP3 without STLS, for the alert),
user, pass_file (the password on one line, a file of mode 0600), cafile
(the server's throwaway CA), dovecot_log (the server's log, where logins
are counted), work (a folder for the files made here), runs, polls.
Optional: base_xmel, a second program measured beside the first in the
same run (an older build, for a before-and-after).

The trust store of a real user: every root of the system's hashed folder
(/etc/ssl/certs) plus the test CA under its hashed name, in a folder made
here (SSL_CERT_DIR), and the system's bundle with the test CA appended
(the file a user's curl reads).  Rows:
- one check from the command line: xmel with the folder alone (as on a
  Debian system, where nothing names a bundle), xmel with the bundle
  named by SSL_CERT_FILE, and curl with the bundle (--cacert); wall and
  CPU time (user + system, of the process and its children), medians of
  RUNS, round-robin after three warm-up runs;
- the CPU of one TLS poll in the running indicator: POLLS polls, one
  after another, each asked for by a double-click and waited for by its
  login in the server's log and its task's end; the CPU of the whole
  process over them (every thread, ended ones included), divided by POLLS;
  the same for plain polls, and for TLS polls with OpenSSL's stock
  settings (OPENSSL_CONF=/dev/null) instead of the machine's openssl.cnf;
- memory of the indicator (RSS and PSS, /proc/PID/smaps_rollup) after its
  first TLS poll and after the alert of its first poll with sound, each
  in a fresh indicator, with the largest mappings by RSS.

Must run on an X display with a window manager (scripts/with-x.sh), as
root.  Every process started here is stopped by its pid.
"""
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

import xbench
from xbench import cpu_ticks as ticks
from xbench import status, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
HZ = os.sysconf("SC_CLK_TCK")
SYSTEM_DIR = "/etc/ssl/certs"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def log(msg):
    print("tlsbench: " + msg, file=sys.stderr, flush=True)


def password(cfg):
    with open(cfg["pass_file"]) as f:
        return f.readline().rstrip("\n")


def trust_store(cfg):
    """The folder of hashed names and the bundle; how many roots."""
    d = os.path.join(cfg["work"], "roots")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    n = 0
    for path in glob.glob(os.path.join(SYSTEM_DIR, "*")):
        name = os.path.basename(path)
        if re.fullmatch(r"[0-9a-f]{8}\.[0-9]+", name):
            os.symlink(os.path.realpath(path), os.path.join(d, name))
            n += 1
    h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", cfg["cafile"]], capture_output=True,
                       text=True, check=True).stdout.strip()
    k = 0
    while os.path.exists(os.path.join(d, "%s.%d" % (h, k))):
        k += 1
    shutil.copy(cfg["cafile"], os.path.join(d, "%s.%d" % (h, k)))
    bundle = os.path.join(cfg["work"], "roots.pem")
    with open(bundle, "wb") as out:
        for src in (SYSTEM_BUNDLE, cfg["cafile"]):
            with open(src, "rb") as f:
                out.write(f.read())
    return d, bundle, n + 1


def private_file(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def profile(cfg, name, host, port, sound, pos):
    path = os.path.join(cfg["work"], name)
    subprocess.run([sys.executable, os.path.join(HERE, "mkprofile.py"), path, host, str(port), cfg["user"], "120",
                    str(sound), str(pos[0]), str(pos[1]), "1024", "768"],
                   input=(password(cfg) + "\n").encode(), check=True)
    return path


def env_of(xmel, roots=None, bundle=None):
    env = dict(os.environ, XMEL_MODULE_PATH=os.path.dirname(xmel))
    for k in ("SSL_CERT_FILE", "SSL_CERT_DIR", "XMEL_BACKEND"):
        env.pop(k, None)
    if roots:
        env["SSL_CERT_DIR"] = roots
    if bundle:
        env["SSL_CERT_FILE"] = bundle
    return env


def run_once(argv, env):
    devnull = os.open(os.devnull, os.O_RDWR)
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                                          (os.POSIX_SPAWN_DUP2, devnull, 1),
                                                          (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, ru = os.wait4(pid, 0)
    wall = (time.perf_counter() - t0) * 1000
    os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        said = subprocess.run(argv, env=env, capture_output=True, text=True)
        raise RuntimeError("%s exited with %d: %s" % (argv[0], os.waitstatus_to_exitcode(status),
                                                     (said.stdout + said.stderr).strip()[:200]))
    return wall, (ru.ru_utime + ru.ru_stime) * 1000


def checks(cfg, rows):
    """rows: name -> (argv, env).  Medians of wall and CPU in ms."""
    for _ in range(3):
        for argv, env in rows.values():
            run_once(argv, env)
    got = {name: {"wall": [], "cpu": []} for name in rows}
    for _ in range(cfg["runs"]):
        for name, (argv, env) in rows.items():
            w, c = run_once(argv, env)
            got[name]["wall"].append(w)
            got[name]["cpu"].append(c)
    out = {}
    for name, g in got.items():
        out[name] = {"wall_ms": statistics.median(g["wall"]), "cpu_ms": statistics.median(g["cpu"]),
                     "runs": len(g["wall"])}
        log("check %s: %.1f ms, CPU %.1f ms" % (name, out[name]["wall_ms"], out[name]["cpu_ms"]))
    return out


# ---- The running indicator ---------------------------------------------


def top_mappings(pid, n=8):
    """The largest mappings by RSS, summed per file (anonymous ones as
    [anon] and [heap])."""
    sums, cur = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                parts = line.split(None, 5)
                cur = os.path.basename(parts[5].strip()) if len(parts) > 5 and parts[5].strip() else "[anon]"
            elif line.startswith("Rss:") and cur:
                sums[cur] = sums.get(cur, 0) + int(line.split()[1])
    return sorted(sums.items(), key=lambda kv: -kv[1])[:n]


def logins(cfg):
    try:
        with open(cfg["dovecot_log"], errors="replace") as f:
            return sum(1 for line in f if "-login: Info: Login: user=<" in line)
    except OSError:
        return 0


class Indicator(xbench.Proc):
    def __init__(self, cfg, xmel, prof, env, name):
        super().__init__([xmel, prof], name + ".log", cfg, env)

    def settle(self, cfg, before_logins):
        """The window is up, the first poll logged in and its task ended."""
        if not wait_until(lambda: logins(cfg) > before_logins, 20):
            raise RuntimeError("the first poll did not log in")
        time.sleep(0.5)
        last, since = status(self.pid)["Threads"], time.monotonic()
        while time.monotonic() - since < 1.5:
            time.sleep(0.05)
            n = status(self.pid)["Threads"]
            if n != last:
                last, since = n, time.monotonic()
        self.base = last


def window_at(pid, limit_s=10):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "xMEL"],
                           capture_output=True, text=True)
        if r.stdout.split():
            wid = r.stdout.split()[0]
            g = {}
            for line in subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout.splitlines():
                line = line.strip()
                for key, k in (("Absolute upper-left X:", "x"), ("Absolute upper-left Y:", "y")):
                    if line.startswith(key):
                        g[k] = int(line.split(":")[1])
            return g
        time.sleep(0.05)
    raise RuntimeError("the indicator's window did not appear")


def poll_cpu(cfg, xmel, env, name, tls=True):
    if tls:
        prof = profile(cfg, "%s-polls.ini" % name, cfg["host"], cfg["tls_port"], 0, (300, 300))
    else:
        prof = profile(cfg, "%s-plain-polls.ini" % name, cfg["plain_host"], cfg["plain_port"], 0, (300, 300))
    n0 = logins(cfg)
    ind = Indicator(cfg, xmel, prof, env, name + "-polls")
    try:
        g = window_at(ind.pid)
        ind.settle(cfg, n0)
        x, y = g["x"] + 10, g["y"] + 12
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        time.sleep(0.3)
        t0, done = ticks(ind.pid), 0
        start = time.monotonic()
        for _ in range(cfg["polls"]):
            before = logins(cfg)
            # A double-click outside the mail button polls now.
            subprocess.run(["xdotool", "click", "--repeat", "2", "--delay", "40", "1"], check=True)
            if not wait_until(lambda: logins(cfg) > before, 10):
                raise RuntimeError("a double-click did not poll")
            wait_until(lambda: status(ind.pid)["Threads"] <= ind.base, 10)
            done += 1
            # Out of the double-click time, so that the next pair is one.
            time.sleep(0.45)
        spent = time.monotonic() - start
        cpu_ms = (ticks(ind.pid) - t0) * 1000.0 / HZ
        after = status(ind.pid)
        out = {"polls": done, "cpu_ms_per_poll": cpu_ms / done, "seconds": spent, "rss_kb_after": after["VmRSS"],
               "pss_kb_after": after["Pss"]}
        log("%s: %d %s polls in the running indicator, %.2f ms of CPU each" %
            (name, done, "TLS" if tls else "plain", out["cpu_ms_per_poll"]))
        return out
    finally:
        ind.stop()


def memory(cfg, xmel, env, name, sound, tls=True):
    if not tls:
        prof = profile(cfg, "%s-plain.ini" % name, cfg["plain_host"], cfg["plain_port"], 0, (500, 300))
    elif sound:
        prof = profile(cfg, "%s-sound.ini" % name, cfg["plain_host"], cfg["plain_port"], 1, (500, 300))
    else:
        prof = profile(cfg, "%s-tls.ini" % name, cfg["host"], cfg["tls_port"], 0, (500, 300))
    n0 = logins(cfg)
    what = "sound" if sound else "tls" if tls else "plain"
    ind = Indicator(cfg, xmel, prof, env, name + "-" + what)
    try:
        window_at(ind.pid)
        ind.settle(cfg, n0)
        if sound:
            # The alert's five beeps run on a task of their own.
            time.sleep(3.0)
            wait_until(lambda: status(ind.pid)["Threads"] <= ind.base, 10)
            time.sleep(1.0)
        st = status(ind.pid)
        st["top"] = top_mappings(ind.pid)
        log("%s after %s: RSS %d kB, PSS %d kB" % (name, {"sound": "the alert", "tls": "a TLS poll",
                                                         "plain": "a plain poll"}[what], st["VmRSS"], st["Pss"]))
        return st
    finally:
        ind.stop()


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with open(argv[1]) as f:
        cfg = json.load(f)
    os.makedirs(cfg["work"], exist_ok=True)
    roots, bundle, nroots = trust_store(cfg)
    log("trust store: %d roots in %s, and the bundle %s" % (nroots, roots, bundle))
    netrc = os.path.join(cfg["work"], "tls-netrc")
    private_file(netrc, "machine %s login %s password %s\n" % (cfg["host"], cfg["user"], password(cfg)))
    prof = profile(cfg, "tls-check.ini", cfg["host"], cfg["tls_port"], 0, (0, 0))
    url = "pop3s://%s:%s/" % (cfg["host"], cfg["tls_port"])
    progs = [("xmel", cfg["xmel"])]
    if cfg.get("base_xmel"):
        progs.append(("base", cfg["base_xmel"]))
    rows = {}
    for name, xmel in progs:
        rows[name + " (folder)"] = ([xmel, "--check", prof], env_of(xmel, roots=roots))
        rows[name + " (bundle)"] = ([xmel, "--check", prof], env_of(xmel, roots=roots, bundle=bundle))
    rows["curl (bundle)"] = (["/usr/bin/curl", "-s", "-I", "-X", "STAT", "--netrc-file", netrc, "--cacert", bundle,
                              url], env_of(cfg["xmel"]))
    out = {"roots": nroots, "check": checks(cfg, rows), "indicator": {}}
    for name, xmel in progs:
        env = env_of(xmel, roots=roots)
        out["indicator"][name] = {
            "polls": poll_cpu(cfg, xmel, env, name),
            "plain_polls": poll_cpu(cfg, xmel, env, name, tls=False),
            # The same TLS polls with OpenSSL's stock settings instead of
            # the machine's openssl.cnf (its key exchange groups, first of
            # all), as on a stock Debian.
            "stock_conf_polls": poll_cpu(cfg, xmel, dict(env, OPENSSL_CONF=os.devnull), name + "-stockconf"),
            "tls": memory(cfg, xmel, env, name, False),
            "sound": memory(cfg, xmel, env, name, True),
            "plain": memory(cfg, xmel, env, name, False, tls=False),
        }
    with open(argv[2], "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main(sys.argv)
