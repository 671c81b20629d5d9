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
import os
import sys


def run_once(argv, devnull):
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                       (os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, ru = os.wait4(pid, 0)
    return (ru.ru_utime + ru.ru_stime) * 1000.0, os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import timeit as loop

    loop.main(sys.argv, run_once, "cputime.py", __doc__)
