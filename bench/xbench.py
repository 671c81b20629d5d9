#!/usr/bin/python3
"""xbench.py - the desktop figures: memory, first picture, idle CPU and
wake-ups (float on top set, as the profiles have it), and 200 polls at
once.

run.sh starts this on a private X server with a window manager
(scripts/with-x.sh) inside the benchmark's server namespace, where the
benchmark Dovecot answers on 127.0.0.1 and a silent server (one that
never answers) listens on another loopback port.  Every program it
starts is stopped by its pid and reaped before the next figure.

    xbench.py CONFIG_JSON OUT_JSON

CONFIG_JSON names the programs, the profiles and the knobs:
  xmel, xbiff, qtempty, firstpic     paths of the programs
  work                               a folder for logs and pictures
  profile_plain, profile_tls         the indicator's profiles: the
                                     benchmark Dovecot, plain and TLS
  profile_sound                      as profile_plain, with the sound on
  profile_silent                     the silent server
  silent_counts                      the silent server's count file
  mailfile                           a mail file for xbiff
  xbiff_pos                          where -geometry places xbiff (the
                                     indicator's place is in its profiles)
  mem_runs, pic_runs, idle_s, storm_polls, storm_limit_s
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time


def log(msg):
    print("xbench: " + msg, file=sys.stderr, flush=True)


class Proc:
    """A started program, stopped by its pid (SIGTERM, then SIGKILL)."""

    def __init__(self, argv, logname, cfg, env=None):
        self.logf = open(os.path.join(cfg["work"], logname), "ab")
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.logf,
                                  stderr=subprocess.STDOUT, env=env)
        self.pid = self.p.pid

    def alive(self):
        return self.p.poll() is None

    def stop(self):
        if self.p.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.p.wait()
        self.logf.close()


def status(pid, rollup=("Pss", "Anonymous")):
    """VmRSS, VmHWM and Threads of /proc/PID/status, and the fields
    `rollup` of its smaps_rollup (kB)."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0])
            elif k == "Threads":
                out[k] = int(v)
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in rollup:
                out[k] = int(v.split()[0])
    return out


def cpu_ns(pid):
    """CPU time of every live thread, in ns (schedstat), and the set of
    thread ids it was summed over."""
    total, tids = 0, set()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
                tids.add(tid)
        except OSError:
            pass
    return total, tids


def wakeups(pid):
    """How often the process's live threads have been put to sleep and
    woken (voluntary context switches), and the set of thread ids summed
    over."""
    total, tids = 0, set()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
                        tids.add(tid)
        except OSError:
            pass
    return total, tids


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, dead threads included


def wait_until(pred, limit_s, step=0.05):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def window_of(name, limit_s=10):
    """The id of the first mapped window with this name (xdotool)."""
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                           capture_output=True, text=True)
        ids = r.stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.05)
    return None


def geometry(wid):
    r = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True)
    g = {}
    for line in r.stdout.splitlines():
        line = line.strip()
        for key, name in (("Absolute upper-left X:", "x"), ("Absolute upper-left Y:", "y"),
                          ("Width:", "w"), ("Height:", "h")):
            if line.startswith(key):
                g[name] = int(line.split(":")[1])
    return g


def silent_counts(cfg):
    try:
        with open(cfg["silent_counts"]) as f:
            a, o, life = f.read().split()
        return int(a), int(o), int(life)
    except (OSError, ValueError):
        return 0, 0, 0


def xmel_env(cfg):
    env = dict(os.environ)
    env.pop("XMEL_BACKEND", None)
    return env


# ---- Memory ------------------------------------------------------------


def own_threads(cfg):
    """How many threads the indicator has when no task runs (its main
    thread and the helpers that live as long as it does), counted once
    per run, before any figure, with no other indicator up: the plain profile's first poll against the benchmark Dovecot
    takes milliseconds, so the count that holds still for 2 s after the
    window is up is the idle one."""
    if "own_threads" not in cfg:
        p = Proc([cfg["xmel"], cfg["profile_plain"]], "threads-xmel.log", cfg, xmel_env(cfg))
        try:
            if window_of("xMEL") is None:
                raise RuntimeError("the indicator's window did not appear")
            last, since = status(p.pid)["Threads"], time.monotonic()
            end = since + 30
            while time.monotonic() - since < 2.0:
                if time.monotonic() > end:
                    raise RuntimeError("the indicator's thread count does not settle")
                time.sleep(0.05)
                n = status(p.pid)["Threads"]
                if n != last:
                    last, since = n, time.monotonic()
            cfg["own_threads"] = last
            log("the indicator's own threads: %d" % last)
        finally:
            p.stop()
    return cfg["own_threads"]


def settle_xmel(proc, cfg, limit_s=20):
    """Waits for the window and for the first poll's task to be gone."""
    if window_of("xMEL") is None:
        raise RuntimeError("the indicator's window did not appear")
    time.sleep(0.5)
    if not wait_until(lambda: status(proc.pid)["Threads"] <= own_threads(cfg), limit_s):
        raise RuntimeError("the first poll's task did not end")
    time.sleep(1.0)


def memory(cfg):
    out = {}
    runs = cfg["mem_runs"]
    cases = [
        ("xmel_plain", lambda: Proc([cfg["xmel"], cfg["profile_plain"]], "mem-xmel.log", cfg, xmel_env(cfg))),
        ("xmel_tls", lambda: Proc([cfg["xmel"], cfg["profile_tls"]], "mem-xmel-tls.log", cfg, xmel_env(cfg))),
        ("xmel_sound", lambda: Proc([cfg["xmel"], cfg["profile_sound"]], "mem-xmel-sound.log", cfg,
                                    xmel_env(cfg))),
        ("xbiff", lambda: Proc(["xbiff", "-file", cfg["mailfile"]], "mem-xbiff.log", cfg)),
        ("qtempty", lambda: Proc([cfg["qtempty"]], "mem-qt.log", cfg)),
    ]
    for name, start in cases:
        samples = []
        for _ in range(runs):
            p = start()
            try:
                if name.startswith("xmel"):
                    settle_xmel(p, cfg)
                    if name == "xmel_sound":
                        # The beep pattern of the alert runs on its own task.
                        time.sleep(3.0)
                        wait_until(lambda: status(p.pid)["Threads"] <= own_threads(cfg), 10)
                else:
                    title = "xbiff" if name == "xbiff" else "qtempty"
                    if window_of(title) is None:
                        raise RuntimeError("%s's window did not appear" % title)
                    time.sleep(1.5)
                samples.append(status(p.pid))
            finally:
                p.stop()
        med = {k: statistics.median(s[k] for s in samples) for k in samples[0]}
        out[name] = {"median": med, "runs": samples}
        log("memory %s: VmRSS %d kB" % (name, med["VmRSS"]))
    return out


# ---- First picture -------------------------------------------------------


def reference(cfg, name, argv, title, env):
    """Starts the program once, lets it settle, and keeps its window's
    picture as the reference of the timed runs."""
    p = Proc(argv, "pic-%s-ref.log" % name, cfg, env)
    try:
        wid = window_of(title)
        if wid is None:
            raise RuntimeError("%s's window did not appear" % title)
        time.sleep(1.5)
        g = geometry(wid)
        ref = os.path.join(cfg["work"], "pic-%s.ref" % name)
        subprocess.run([cfg["firstpic"], "capture", str(g["x"]), str(g["y"]), str(g["w"]), str(g["h"]), ref],
                       check=True)
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (g["w"], g["h"], g["x"], g["y"]),
                        os.path.join(cfg["work"], "pic-%s.png" % name)], capture_output=True)
        return g, ref
    finally:
        p.stop()


def first_picture(cfg):
    env = xmel_env(cfg)
    cases = [
        ("xmel", [cfg["xmel"], cfg["profile_silent"]], "xMEL", env),
        ("xbiff", ["/usr/bin/xbiff", "-geometry", "+%d+%d" % tuple(cfg["xbiff_pos"]), "-file", cfg["mailfile"]],
         "xbiff", None),
    ]
    refs = {}
    for name, argv, title, e in cases:
        refs[name] = reference(cfg, name, argv, title, e)
        log("first picture %s: window %s" % (name, refs[name][0]))
    times = {name: [] for name, *_ in cases}
    for _ in range(cfg["pic_runs"]):
        for name, argv, title, e in cases:
            g, ref = refs[name]
            r = subprocess.run([cfg["firstpic"], "time", str(g["x"]), str(g["y"]), str(g["w"]), str(g["h"]),
                                ref, "5000", "--"] + argv, capture_output=True, text=True, env=e)
            if r.returncode != 0:
                raise RuntimeError("first picture of %s: %s %s" % (name, r.stdout.strip(), r.stderr.strip()))
            times[name].append(float(r.stdout))
            time.sleep(0.3)
    out = {}
    for name, t in times.items():
        out[name] = {"median": statistics.median(t), "min": min(t), "max": max(t), "runs": t,
                     "window": refs[name][0]}
        log("first picture %s: median %.1f ms" % (name, out[name]["median"]))
    return out


# ---- Idle CPU --------------------------------------------------------------


def idle_cpu(cfg):
    procs = {
        "xmel": Proc([cfg["xmel"], cfg["profile_plain"]], "idle-xmel.log", cfg, xmel_env(cfg)),
        "xbiff": Proc(["xbiff", "-file", cfg["mailfile"]], "idle-xbiff.log", cfg),
    }
    try:
        settle_xmel(procs["xmel"], cfg)
        if window_of("xbiff") is None:
            raise RuntimeError("xbiff's window did not appear")
        time.sleep(1.0)
        start = {n: (cpu_ns(p.pid), cpu_ticks(p.pid), wakeups(p.pid)) for n, p in procs.items()}
        t0 = time.monotonic()
        time.sleep(cfg["idle_s"])
        wall = time.monotonic() - t0
        out = {}
        hz = os.sysconf("SC_CLK_TCK")
        for n, p in procs.items():
            (ns0, tids0), ticks0, (wake0, wtids0) = start[n]
            ns1, tids1 = cpu_ns(p.pid)
            ticks1 = cpu_ticks(p.pid)
            wake1, wtids1 = wakeups(p.pid)
            if tids0 == tids1:
                used = (ns1 - ns0) / 1e9
                how = "schedstat"
            else:
                used = (ticks1 - ticks0) / hz
                how = "stat ticks"
            out[n] = {"cpu_s": used, "wall_s": wall, "percent": 100.0 * used / wall, "source": how,
                      "wakeups": wake1 - wake0 if wtids0 == wtids1 else None}
            log("idle %s: %.4f s CPU in %.1f s (%.4f %%), %s wake-ups" % (n, used, wall, out[n]["percent"],
                                                                        out[n]["wakeups"]))
        return out
    finally:
        for p in procs.values():
            p.stop()


# ---- 200 polls at once -----------------------------------------------------


def storm(cfg):
    polls = cfg["storm_polls"]
    limit = cfg["storm_limit_s"]
    p = Proc([cfg["xmel"], cfg["profile_silent"]], "storm-xmel.log", cfg, xmel_env(cfg))
    try:
        wid = window_of("xMEL")
        if wid is None:
            raise RuntimeError("the indicator's window did not appear")
        g = geometry(wid)
        # The first poll meets the silent server too: wait until it has
        # given up, so that "idle" is the indicator after its first poll.
        if not wait_until(lambda: silent_counts(cfg)[0] >= 1, 10):
            raise RuntimeError("the first poll did not reach the silent server")
        t_first = time.monotonic()
        if not wait_until(lambda: silent_counts(cfg)[1] == 0 and status(p.pid)["Threads"] <= own_threads(cfg),
                          limit + 20):
            raise RuntimeError("the first poll did not end")
        first_poll_s = time.monotonic() - t_first
        time.sleep(1.0)
        idle = status(p.pid)
        base_threads = idle["Threads"]
        accepted0 = silent_counts(cfg)[0]

        # Double-clicks outside the mail button: every second press of a
        # pair within the double-click time is a double-click.  A press
        # that lands while the window is busy with the drag of the press
        # before it can be lost, so the clicks come in bursts until the
        # silent server has seen as many polls as asked for.
        x, y = g["x"] + 10, g["y"] + 12
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        time.sleep(0.3)
        clicking = {"done": None, "bursts": 0}

        def click():
            end_by = time.monotonic() + 10
            while time.monotonic() < end_by:
                need = polls - (silent_counts(cfg)[0] - accepted0)
                if need <= 0:
                    break
                subprocess.run(["xdotool", "click", "--repeat", str(2 * need), "--delay", "2", "1"])
                clicking["bursts"] += 1
                # Let the last polls of the burst reach the server.
                last = -1
                while silent_counts(cfg)[0] != last:
                    last = silent_counts(cfg)[0]
                    time.sleep(0.3)
            clicking["done"] = time.monotonic() - t0

        t0 = time.monotonic()
        clicker = threading.Thread(target=click)
        clicker.start()
        samples = []
        first_start = last_start = None
        seen = 0
        while True:
            now = time.monotonic() - t0
            st = status(p.pid)
            acc, open_now, _ = silent_counts(cfg)
            if acc - accepted0 > seen:
                seen = acc - accepted0
                first_start = now if first_start is None else first_start
                last_start = now
            samples.append((now, st["VmRSS"], st["Threads"], acc - accepted0, open_now))
            done = clicking["done"]
            if done is not None and now > done + 1.0 and open_now == 0 and st["Threads"] <= base_threads:
                break
            if now > limit + 40:
                break
            time.sleep(0.05)
        clicker.join()
        end = samples[-1]
        acc, open_now, max_life_ms = silent_counts(cfg)
        after = status(p.pid)
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (g["w"], g["h"], g["x"], g["y"]),
                        os.path.join(cfg["work"], "storm-after.png")], capture_output=True)
        started = max(s[3] for s in samples)
        out = {
            "polls_asked": polls,
            "polls_started": started,
            "first_poll_s": first_poll_s,
            "idle_rss_kb": idle["VmRSS"],
            "peak_rss_kb": max(s[1] for s in samples),
            "hwm_kb": after["VmHWM"],
            "after_rss_kb": after["VmRSS"],
            "peak_threads": max(s[2] for s in samples),
            "base_threads": base_threads,
            "clicks_s": clicking["done"],
            "click_bursts": clicking["bursts"],
            "starts_spread_s": (last_start - first_start) if first_start is not None else None,
            "all_ended_s": end[0],
            "still_open": open_now,
            "longest_task_s": max_life_ms / 1000.0,
            "limit_s": limit,
            "alive": p.alive(),
        }
        log("storm: %d polls started, peak %d kB over idle %d kB, %d threads at most, all ended after %.1f s, "
            "longest connection %.1f s" % (started, out["peak_rss_kb"], out["idle_rss_kb"], out["peak_threads"],
                                           out["all_ended_s"], out["longest_task_s"]))
        return out
    finally:
        p.stop()


def main(argv):
    with open(argv[1]) as f:
        cfg = json.load(f)
    only = set(cfg.get("only", ["memory", "picture", "idle", "storm"]))
    out = {"own_threads": own_threads(cfg)}
    if "memory" in only:
        out["memory"] = memory(cfg)
    if "picture" in only:
        out["picture"] = first_picture(cfg)
    if "storm" in only:
        out["storm"] = storm(cfg)
    if "idle" in only:
        out["idle"] = idle_cpu(cfg)
    with open(argv[2], "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main(sys.argv)
