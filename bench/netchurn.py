#!/usr/bin/python3
"""netchurn.py - what a flood of network news costs the running indicator.

    netchurn.py OUT.json SECONDS NAME=XMEL [NAME=XMEL ...]

Runs as root on an X display (scripts/with-x.sh).  Makes a network
namespace of its own with a veth pair, starts each xmel given (its modules
beside it) in that namespace on a profile whose server does not answer,
lets them settle, and then floods the namespace with route and address
changes for SECONDS: one `ip -batch` fed as fast as it takes them, each
round adding and removing the default route, eight other routes and a
global address.  The indicators run side by side through the same flood,
so their figures compare in one run.  Reported per indicator: the CPU it
used during the flood as a share of one core (all threads, ended ones
included), the same while idle before the flood, and its resident memory
before and after.  The namespace and every process started here are
stopped by pid at the end.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HZ = os.sysconf("SC_CLK_TCK")


def ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    out, seconds = argv[1], float(argv[2])
    progs = [a.split("=", 1) for a in argv[3:]]
    ns = "xmelchurn%d" % os.getpid()
    work = tempfile.mkdtemp(prefix="xmel-churn.")
    procs = []
    sh("ip", "netns", "add", ns)
    try:
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "link", "add", "ch0", "type", "veth", "peer", "name", "ch1")
        sh("ip", "-n", ns, "link", "set", "ch1", "up")
        sh("ip", "-n", ns, "link", "set", "ch0", "up")
        sh("ip", "-n", ns, "addr", "add", "192.0.2.10/24", "dev", "ch0")
        for i, (name, xmel) in enumerate(progs):
            prof = os.path.join(work, "%s.ini" % name)
            # A made-up password for a port where nothing listens.
            subprocess.run([sys.executable, os.path.join(HERE, "mkprofile.py"), prof, "127.0.0.1", "9", "churn",
                            "120", "0", str(100 + 150 * i), "100", "1024", "768"],
                           input=b"churn-only\n", check=True)
            env = dict(os.environ, XMEL_MODULE_PATH=os.path.dirname(xmel), HOME=work)
            env.pop("XMEL_BACKEND", None)
            log = open(os.path.join(work, "%s.log" % name), "wb")
            p = subprocess.Popen(["ip", "netns", "exec", ns, xmel, prof], stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, env=env)
            procs.append((name, p))
        time.sleep(4.0)
        for name, p in procs:
            if p.poll() is not None:
                raise RuntimeError("%s ended before the flood (see %s)" % (name, work))
        idle_s = 5.0
        t0 = {name: ticks(p.pid) for name, p in procs}
        time.sleep(idle_s)
        t1 = {name: ticks(p.pid) for name, p in procs}
        before_rss = {name: rss_kb(p.pid) for name, p in procs}

        batch = subprocess.Popen(["ip", "-n", ns, "-force", "-batch", "-"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rnd = ["route add default via 192.0.2.1 dev ch0", "route del default"]
        rnd += ["route add 198.51.100.%d/32 via 192.0.2.1 dev ch0" % k for k in range(8)]
        rnd += ["route del 198.51.100.%d/32" % k for k in range(8)]
        rnd += ["addr add 203.0.113.5/24 dev ch0", "addr del 203.0.113.5/24 dev ch0"]
        chunk = ("\n".join(rnd) + "\n").encode() * 50
        rounds = 0
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            batch.stdin.write(chunk)
            batch.stdin.flush()
            rounds += 50
        batch.stdin.close()
        batch.wait()
        flood_s = time.monotonic() - start
        t2 = {name: ticks(p.pid) for name, p in procs}
        time.sleep(3.0)
        result = {"flood_s": flood_s, "changes_per_s": rounds * len(rnd) / flood_s, "indicators": {}}
        for name, p in procs:
            result["indicators"][name] = {
                "idle_core_pct": 100.0 * (t1[name] - t0[name]) / HZ / idle_s,
                "flood_core_pct": 100.0 * (t2[name] - t1[name]) / HZ / flood_s,
                "rss_kb_before": before_rss[name],
                "rss_kb_after": rss_kb(p.pid),
                "alive": p.poll() is None,
            }
        with open(out, "w") as f:
            json.dump(result, f, indent=1)
        print(json.dumps(result, indent=1))
    finally:
        for _, p in procs:
            if p.poll() is None:
                # ip netns exec execs the program: the pid is xmel's own.
                os.kill(p.pid, signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait()
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    main(sys.argv)
