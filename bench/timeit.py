#!/usr/bin/python3
"""timeit.py - wall time of whole processes, from start to exit.

Every client of the check figures is measured the same way: the process
is started with posix_spawn (no shell, no fork of this interpreter's
memory), its output goes to /dev/null, and the time runs from just before
the spawn to the return of waitpid.  Warm-up runs come first and are not
counted, so that every client meets warm caches and a server with its
processes ready.  Runs alternate between the clients of one figure
(round-robin), so a slow moment of the machine hits all of them alike.

    timeit.py RUNS WARMUP NAME=ARGV_JSON [NAME=ARGV_JSON ...]

ARGV_JSON is a JSON list: the program and its arguments.  A run that
exits with a status other than 0, or takes longer than 60 s, spoils the
figure: the script then says which client failed and exits 1.  Prints one JSON object: for each name
the median, minimum and maximum in milliseconds and every run.
"""
import json
import os
import select
import signal
import statistics
import sys
import time


LIMIT_S = 60


def run_once(argv, devnull):
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                       (os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    # The process's pidfd becomes readable when it ends: the wait is
    # bounded without polling.
    pidfd = os.pidfd_open(pid)
    ready, _, _ = select.select([pidfd], [], [], LIMIT_S)
    if not ready:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    t1 = time.perf_counter_ns()
    os.close(pidfd)
    if not ready:
        return (t1 - t0) / 1e6, "killed after %d s" % LIMIT_S
    return (t1 - t0) / 1e6, os.waitstatus_to_exitcode(status)


def main(argv, run_once=run_once, prog="timeit.py", usage=__doc__):
    """The measuring loop, also cputime.py's: its own run_once, same
    arguments and output."""
    if len(argv) < 4:
        sys.exit(usage.split("\n\n")[2])
    runs, warmup = int(argv[1]), int(argv[2])
    clients = []
    for arg in argv[3:]:
        name, _, js = arg.partition("=")
        clients.append((name, json.loads(js)))
    devnull = os.open(os.devnull, os.O_RDWR)
    times = {name: [] for name, _ in clients}
    for i in range(warmup + runs):
        for name, cargv in clients:
            ms, code = run_once(cargv, devnull)
            if code != 0:
                print("%s: %s exited with %s" % (prog, name, code), file=sys.stderr)
                sys.exit(1)
            if i >= warmup:
                times[name].append(ms)
    out = {}
    for name, t in times.items():
        out[name] = {"median": statistics.median(t), "min": min(t), "max": max(t), "runs": t}
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv)
