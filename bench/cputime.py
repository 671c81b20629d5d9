#!/usr/bin/python3
"""cputime.py - the CPU time of whole client processes.

The time a client process itself spends on the CPU, user and system
together, from its own resource usage at its exit (wait4): not the
server's, not this script's.  Started and measured like timeit.py: no
shell, output to /dev/null, warm-up runs first, the clients taking turns.

    cputime.py RUNS WARMUP NAME=ARGV_JSON [NAME=ARGV_JSON ...]

A run that exits with a status other than 0 spoils the figure (exit 1).
Prints one JSON object: for each name the median, minimum and maximum CPU
time in milliseconds, and every run.
"""
import json
import os
import statistics
import sys


def run_once(argv, devnull):
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                       (os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, ru = os.wait4(pid, 0)
    return (ru.ru_utime + ru.ru_stime) * 1000.0, os.waitstatus_to_exitcode(status)


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__.split("\n\n")[2])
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
                print("cputime.py: %s exited with %s" % (name, code), file=sys.stderr)
                sys.exit(1)
            if i >= warmup:
                times[name].append(ms)
    print(json.dumps({name: {"median": statistics.median(t), "min": min(t), "max": max(t), "runs": t}
                      for name, t in times.items()}))


if __name__ == "__main__":
    main(sys.argv)
