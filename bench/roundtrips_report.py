#!/usr/bin/python3
"""roundtrips_report.py - the section of bench/roundtrips.sh's figures.

Turns the JSON that roundtrips.sh leaves in its work folder into one
Markdown table (each figure in milliseconds and in round trips of the
link, its target and whether it is met), prints it and puts it into DOC
between "<!-- roundtrips:begin -->" and "<!-- roundtrips:end -->" (the
section is added at the end of DOC the first time; "-" only prints).

    roundtrips_report.py WORK XMEL DOC DELAY_MS
"""
import json
import os
import platform
import re
import subprocess
import sys
import time

BEGIN = "<!-- roundtrips:begin -->"
END = "<!-- roundtrips:end -->"
TITLE = "## Round trips over a slow link, and the check's own CPU time"

# Where the trace shows a step, the words of the table say it.
LINK_FIGURES = [
    ("link-plain", "plain (no STLS), the server lists PIPELINING", 4.5),
    ("link-nopipe", "plain (no STLS), the server lists no PIPELINING (the same server behind bench/capafilter.py)", 6.0),
    ("link-tls", "TLS on port 995, the server lists PIPELINING", 5.5),
    ("link-stls", "STLS on port 110, the server lists PIPELINING inside TLS", None),
]


def load(work, name):
    try:
        with open(os.path.join(work, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def read(work, name):
    try:
        with open(os.path.join(work, name)) as f:
            return f.read()
    except OSError:
        return ""


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def version(xmel):
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        r = subprocess.run(["git", "-C", repo, "describe", "--always", "--dirty"], capture_output=True, text=True,
                           timeout=10)
        return "%s (%s)" % (r.stdout.strip() or "?", xmel)
    except (OSError, subprocess.TimeoutExpired):
        return xmel


def sent_ahead(trace):
    """What the trace says went out together."""
    m = re.search(r"(\d+) commands in one write", trace)
    return "USER, PASS and STAT in one write" if m and m.group(1) == "3" else (
        "PASS and STAT in one write" if m else "each command after the reply before it")


def rows(work, rtt):
    out = []
    for name, what, target_rtt in LINK_FIGURES:
        fig = load(work, name + ".json")
        if not fig:
            continue
        x = fig["xmel"]["median"]
        cell = "%.1f ms (%.2f round trips; min %.1f ms); %s" % (x, x / rtt, fig["xmel"]["min"],
                                                                sent_ahead(read(work, "trace-%s.txt" % name)))
        before = ""
        if "before" in fig:
            b = fig["before"]["median"]
            before = "%.1f ms (%.2f round trips)" % (b, b / rtt)
        if target_rtt is None:
            target, verdict = "no target", "-"
        else:
            limit = target_rtt * rtt + 15.0
            target = "≤ %.1f round trips + 15 ms (%.1f ms)" % (target_rtt, limit)
            verdict = "met" if x <= limit else "**missed**"
        out.append("| One complete check over the link, %s | %s | %s | %s | %s |" % (what, cell, before, target,
                                                                                     verdict))
    cpu = load(work, "cpu.json")
    if cpu:
        x, f = cpu["xmel"]["median"], cpu["fetchmail"]["median"]
        before = "%.2f ms" % cpu["before"]["median"] if "before" in cpu else ""
        out.append("| CPU time of the check process itself (user + system), plain, loopback | %.2f ms (min %.2f ms); "
                   "fetchmail %.2f ms (xMEL/fetchmail %.2f) | %s | ≤ 0.5 × fetchmail (%.2f ms) | %s |" %
                   (x, cpu["xmel"]["min"], f, x / f, before, 0.5 * f, "met" if x <= 0.5 * f else "**missed**"))
    return out


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__.split("\n\n")[2])
    work, xmel, doc, delay_ms = argv[1], argv[2], argv[3], int(argv[4])
    rtt_fig = load(work, "rtt.json")
    if not rtt_fig:
        sys.exit("roundtrips_report.py: no round-trip figure")
    rtt = rtt_fig["median"]
    lines = [
        "",
        "Measured %s by `bench/roundtrips.sh` on %s, %d cores, load average %s at the start and %s at the end; "
        "xMEL %s." % (time.strftime("%Y-%m-%d %H:%M"), cpu_model(), os.cpu_count() or 0,
                      read(work, "load-start").strip(), read(work, "load-end").strip(), version(xmel)),
        "The link delays each direction by %d ms; its round trip (a connect answered by a reset) measured "
        "%.1f ms (min %.1f, max %.1f).  Times are medians of whole processes from spawn to exit, the clients "
        "taking turns; \"before\" is the build given as BENCH_XMEL_BEFORE, when one was." % (
            delay_ms, rtt, rtt_fig["min"], rtt_fig["max"]),
        "",
        "| figure | xMEL | before | target | verdict |",
        "|---|---|---|---|---|",
    ]
    lines += rows(work, rtt)
    lines.append("")
    text = "\n".join(lines)
    print(text)
    if doc == "-":
        return
    try:
        with open(doc) as f:
            old = f.read()
    except OSError:
        old = ""
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN) + len(BEGIN)] + "\n" + text + "\n" + old[old.index(END):]
    else:
        new = old.rstrip("\n") + "\n\n" + TITLE + "\n\n" + BEGIN + "\n" + text + "\n" + END + "\n"
    with open(doc, "w") as f:
        f.write(new)


if __name__ == "__main__":
    main(sys.argv)
