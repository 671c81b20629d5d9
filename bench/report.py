#!/usr/bin/python3
"""report.py - the benchmark's table, from the figures of one run.

run.sh leaves the figures of its parts as JSON in the work folder; this
turns them into one Markdown table (xMEL, the peers measured in the same
run, the ratios, the targets and whether each is met), adds what the
figures depend on (machine, versions, the server's configuration, the
protocol log), prints it, and puts it into DOC between the markers
"<!-- bench:begin -->" and "<!-- bench:end -->", leaving the rest of
DOC as it is ("-" only prints).

    report.py WORK XMEL DOC DELAY_MS IDLE_S
"""
import json
import os
import platform
import re
import subprocess
import sys
import time

BEGIN = "<!-- bench:begin -->"
END = "<!-- bench:end -->"
MB = 1024  # kB in a MB: the memory targets are in MiB, as /proc counts kB


def load(work, name):
    try:
        with open(os.path.join(work, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def first_line(argv):
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        text = (r.stdout or r.stderr).strip().splitlines()
        return text[0] if text else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def pkg_version(name):
    return first_line(["dpkg-query", "-W", "-f", "${Version}", name])


def ms(v):
    return "%.1f ms" % v


def verdict(ok):
    return "met" if ok else "**missed**"


def floor_note(x, fl):
    """What the conversation alone takes, and what is left for xMEL."""
    if not fl:
        return ""
    return "; the conversation alone %s (of it PASS %s), xMEL's own share %s" % (
        ms(fl["median"]), ms(fl["steps"]["PASS"]), ms(x - fl["median"]))


# The three ways of a POP3 check: plain text on an address whose port 110
# offers no STLS, STLS on port 110, TLS from the first byte on 995.
MODES = (("plain", "plain (no STLS offered)"), ("stls", "STLS on port 110"), ("tls", "TLS on port 995"))


def check_rows(figs, floors):
    rows = []
    for mode, label in MODES:
        fig, fl = figs.get(mode), floors.get(mode)
        if not fig:
            continue
        x = fig["xmel"]["median"]
        peers = []
        for name in ("fetchmail", "curl", "poplib"):
            p = fig[name]["median"]
            peers.append("%s %s (xMEL/%s %.2f)" % (name, ms(p), name, x / p))
        f, c = fig["fetchmail"]["median"], fig["curl"]["median"]
        target = "≤ fetchmail (%s) and ≤ 0.65 × curl (%s)" % (ms(f), ms(0.65 * c))
        rows.append(("One complete check, connect to QUIT, whole process, loopback, %s" % label,
                     "%s (min %s)%s" % (ms(x), ms(fig["xmel"]["min"]), floor_note(x, fl)), "; ".join(peers), target,
                     verdict(x <= f and x <= 0.65 * c)))
    return rows


# Round trips a check needs over the link, by the targets' rule (one for
# the connect and one for each reply): connect, greeting, USER, PASS, STAT,
# QUIT; TLS 1.3 adds its handshake.  The plain target was set before the
# CAPA that a check now sends on every port but 995; the STLS one has no
# target of its own: the same rule, counted with CAPA, STLS and the
# handshake.
LINK_TRIPS = {"plain": (6, ""), "stls": (9, " (no target set; the same rule with CAPA, STLS, handshake)"),
              "tls": (7, "")}


def link_rows(rtt, figs, floors):
    rows = []
    if not rtt:
        return rows
    r = rtt["median"]
    for mode, label in MODES:
        fig, fl = figs.get(mode), floors.get(mode)
        if not fig:
            continue
        trips, why = LINK_TRIPS[mode]
        x = fig["xmel"]["median"]
        c = fig["curl"]["median"]
        limit = trips * r + 15
        rows.append(("The same check over a link with a %.1f ms round trip, %s" % (r, label),
                     "%s (%.2f round trips)%s" % (ms(x), x / r, floor_note(x, fl)),
                     "curl %s (%.2f round trips; xMEL/curl %.2f)" % (ms(c), c / r, x / c),
                     "≤ %d round trips + 15 ms (%s)%s" % (trips, ms(limit), why), verdict(x <= limit)))
    return rows


def imap_rows(figs):
    rows = []
    for mode, label in (("plain", "plain (no STARTTLS offered)"), ("starttls", "STARTTLS on the plain port"),
                        ("tls", "TLS from the first byte")):
        fig = figs.get(mode)
        if not fig:
            continue
        x = fig["xmel"]["median"]
        peers = ["%s %s (xMEL/%s %.2f)" % (n, ms(fig[n]["median"]), n, x / fig[n]["median"])
                 for n in ("curl", "fetchmail")]
        best = min(fig["curl"]["median"], fig["fetchmail"]["median"])
        rows.append(("One IMAP check (unseen in the inbox), whole process, loopback, %s" % label,
                     "%s (min %s)" % (ms(x), ms(fig["xmel"]["min"])), "; ".join(peers),
                     "≤ the faster peer (%s)" % ms(best), verdict(x <= best)))
    return rows


def desktop_rows(d, idle_s):
    rows = []
    if not d:
        return rows
    mem = d.get("memory")
    if mem:
        x = mem["xmel_plain"]["median"]["VmRSS"]
        peers = "xbiff %.1f MB; empty Qt 6 window %.1f MB" % (mem["xbiff"]["median"]["VmRSS"] / MB,
                                                             mem["qtempty"]["median"]["VmRSS"] / MB)
        rows.append(("Resident memory after start-up and the first poll (plain POP3)",
                     "%.1f MB (PSS %.1f MB)" % (x / MB, mem["xmel_plain"]["median"]["Pss"] / MB), peers,
                     "≤ 8 MB", verdict(x <= 8 * MB)))
        t = mem["xmel_tls"]["median"]["VmRSS"]
        rows.append(("… the same with POP3 over TLS", "%.1f MB" % (t / MB), "", "≤ 8 MB", verdict(t <= 8 * MB)))
        s = mem["xmel_sound"]["median"]["VmRSS"]
        rows.append(("… the same with the sound on (the first poll finds new mail and beeps)",
                     "%.1f MB" % (s / MB), "", "≤ 8 MB", verdict(s <= 8 * MB)))
    pic = d.get("picture")
    if pic:
        x = pic["xmel"]["median"]
        b = pic["xbiff"]["median"]
        rows.append(("Start to first picture on the screen", "%s (min %s)" % (ms(x), ms(pic["xmel"]["min"])),
                     "xbiff %s (xMEL/xbiff %.2f)" % (ms(b), x / b), "≤ 30 ms", verdict(x <= 30)))
    idle = d.get("idle")
    if idle:
        x = idle["xmel"]["percent"]
        b = idle["xbiff"]["percent"]
        rows.append(("CPU used in %d s of idle after the first poll" % idle_s,
                     "%.4f %% of one core (%.1f ms)" % (x, idle["xmel"]["cpu_s"] * 1000),
                     "xbiff %.4f %% (%.1f ms)" % (b, idle["xbiff"]["cpu_s"] * 1000), "≤ 0.01 % of one core",
                     verdict(x <= 0.01)))
        xw, bw = idle["xmel"].get("wakeups"), idle["xbiff"].get("wakeups")
        if xw is not None and bw is not None:
            rows.append(("Wake-ups in the same %d s (float on top set)" % idle_s,
                         "%d (%.3f a second)" % (xw, xw / idle["xmel"]["wall_s"]),
                         "xbiff %d (%.3f a second)" % (bw, bw / idle["xbiff"]["wall_s"]),
                         "≤ 1.5 x xbiff's", verdict(xw <= 1.5 * max(bw, 1))))
    st = d.get("storm")
    if st:
        more = (st["peak_rss_kb"] - st["idle_rss_kb"]) / MB
        ended = st["still_open"] == 0 and st["longest_task_s"] <= st["limit_s"] and st["alive"]
        rows.append(("%d polls started at once against a server that never answers" % st["polls_asked"],
                     "%d polls started within %.1f s; peak %.1f MB, %.1f MB over idle (%.1f MB); "
                     "%d threads at most; longest task %.1f s; all ended %.1f s after the first click"
                     % (st["polls_started"], st.get("starts_spread_s") or 0, st["peak_rss_kb"] / MB, more,
                        st["idle_rss_kb"] / MB, st["peak_threads"], st["longest_task_s"], st["all_ended_s"]),
                     "", "< 20 MB over idle; every task ends by the check's deadline (%d s)" % st["limit_s"],
                     verdict(more < 20 and ended and st["polls_started"] >= st["polls_asked"])))
    return rows


def table(rows):
    out = ["| figure | xMEL | peer(s) | target | verdict |", "|---|---|---|---|---|"]
    for r in rows:
        out.append("| " + " | ".join(c.replace("|", "\\|") for c in r) + " |")
    return "\n".join(out)


def tuned_lines(work):
    """The settings in which the benchmark's Dovecot differs from stock
    Dovecot, as they stand in its configuration file."""
    try:
        conf = open(os.path.join(work, "dovecot.conf")).read()
    except OSError:
        return "?"
    out = []
    m = re.search(r"^auth_failure_delay\s*=\s*(\S+)", conf, re.M)
    if m:
        out.append("auth_failure_delay = %s" % m.group(1))
    for svc in ("pop3-login", "pop3"):
        m = re.search(r"^service %s \{(.*?)^\}" % re.escape(svc), conf, re.M | re.S)
        if not m:
            continue
        body = m.group(1)
        sets = ["%s = %s" % (k, v) for k, v in re.findall(r"^\s*(service_count|process_min_avail)\s*=\s*(\S+)",
                                                          body, re.M)]
        if sets:
            out.append("service %s { %s }" % (svc, "; ".join(sets)))
    for addr in re.findall(r"^local (\S+) \{\s*ssl = no\s*\}", conf, re.M):
        out.append("local %s { ssl = no }" % addr)
    return "; ".join(out)


def main(argv):
    work, xmel, doc, delay, idle_s = argv[1], argv[2], argv[3], int(argv[4]), int(argv[5])
    def each(pattern, modes=("plain", "stls", "tls")):
        return {m: load(work, pattern % m) for m in modes}
    figs, lfigs = each("check-%s.json"), each("link-%s.json")
    plain, lplain = figs["plain"], lfigs["plain"]
    rtt = load(work, "rtt.json")
    desk = load(work, "desktop.json")
    rows = (check_rows(figs, each("floor-%s.json")) + link_rows(rtt, lfigs, each("floor-link-%s.json")) +
            imap_rows(each("imap-%s.json", ("plain", "starttls", "tls"))) + desktop_rows(desk, idle_s))

    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    commit = first_line(["git", "-C", repo, "describe", "--always", "--dirty"])
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    runs = len(plain["xmel"]["runs"]) if plain else 0
    lruns = len(lplain["xmel"]["runs"]) if lplain else 0
    pics = len(desk["picture"]["xmel"]["runs"]) if desk and "picture" in desk else 0
    def loadavg(name):
        try:
            return open(os.path.join(work, name)).read().strip()
        except OSError:
            return "?"
    stamp = os.path.getmtime(os.path.join(work, "load-end")) if os.path.exists(os.path.join(work, "load-end")) \
        else time.time()
    text = [BEGIN, "",
            "Measured %s by `bench/run.sh` on %s, %d cores, Linux %s, load average %s at the start and %s at "
            "the end (other work on the machine shows in the spread of the runs); xMEL %s (%s)." % (
                time.strftime("%Y-%m-%d %H:%M", time.localtime(stamp)), cpu, os.cpu_count(), platform.release(),
                loadavg("load-start"), loadavg("load-end"), commit, xmel),
            "Times are medians of %d runs (link: %d, first picture: %d) after warm-up runs, whole processes "
            "from spawn to exit, the clients of one figure taking turns; memory is VmRSS (1 MB = 1024 kB)."
            % (runs, lruns, pics), "",
            table(rows), ""]
    text.append("\"The conversation alone\" is the same conversation held again and again by one "
                "long-lived process (bench/floor.py): the part of every figure that no client can "
                "save, the server's password check (PASS) included.")
    text.append("")
    proto = os.path.join(work, "proto.txt")
    if os.path.exists(proto):
        text.append("Commands each client sent, from the protocol log of one plain check "
                    "(bench/pop3log.py relays it and keeps only the command words):")
        text.append("")
        for line in open(proto):
            parts = line.rstrip("\n").split("\t")
            if len(parts) >= 3:
                text.append("- %s: `%s` (exit %s)" % (parts[0], parts[2], parts[1]))
        text.append("")
    text.append("Peers: fetchmail %s, curl %s, Python %s with poplib, xbiff (x11-apps %s), Qt %s; "
                "server: Dovecot %s; OpenSSL %s." % (
                    pkg_version("fetchmail"), pkg_version("curl"), platform.python_version(),
                    pkg_version("x11-apps"), pkg_version("libqt6widgets6"), pkg_version("dovecot-core"),
                    pkg_version("openssl")))
    text.append("")
    text.append("Server configuration (stock Dovecot but for these lines): `%s`; passwords as "
                "SHA512-CRYPT in a passwd-file." % tuned_lines(work))
    text.append("")
    text.append(END)
    block = "\n".join(text)
    print(block)
    if doc != "-":
        try:
            old = open(doc).read()
        except OSError:
            old = "# Performance\n\n%s\n%s\n" % (BEGIN, END)
        if BEGIN in old and END in old:
            new = old[:old.index(BEGIN)] + block + old[old.index(END) + len(END):]
        else:
            new = old.rstrip("\n") + "\n\n" + block + "\n"
        os.makedirs(os.path.dirname(os.path.abspath(doc)), exist_ok=True)
        with open(doc, "w") as f:
            f.write(new)


if __name__ == "__main__":
    main(sys.argv)
