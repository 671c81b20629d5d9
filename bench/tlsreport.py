#!/usr/bin/python3
"""tlsreport.py - the table of the TLS, memory and network-news figures.

    tlsreport.py WORK DOC

Reads WORK/tls.json (bench/tlsbench.py) and WORK/churn.json
(bench/netchurn.py), whichever are there, prints the table with each
target and whether it is met, and puts it into DOC between its own two
marker lines (replacing what was there; at the end when they are
missing).  DOC "-" only prints.  The rest of DOC (bench/report.py's
table) stays as it is.
"""
import json
import os
import sys
import time

BEGIN = "<!-- tls, memory and network news: begin -->"
END = "<!-- tls, memory and network news: end -->"
MB = 1024  # kB: the MB of the figures is 1024 kB


def load(work, name):
    try:
        with open(os.path.join(work, name)) as f:
            return json.load(f)
    except OSError:
        return None


def verdict(ok):
    return "met" if ok else "**missed**"


def checks_table(tls):
    c = tls["check"]
    curl = c["curl (bundle)"]
    out = ["One check from the command line with the system's %d roots and the test CA, POP3 over TLS on "
           "loopback (median of %d runs, round-robin; CPU: user + system of the process):" %
           (tls["roots"], curl["runs"]), "",
           "| client | trusted roots | wall ms | CPU ms | wall / curl | CPU / curl |", "|---|---|---|---|---|---|"]
    where = {"folder": "hashed folder (`SSL_CERT_DIR`), as on Debian", "bundle": "bundle (`SSL_CERT_FILE`)"}
    for name in sorted(c, key=lambda n: (n.startswith("curl"), n)):
        r = c[name]
        who, _, how = name.partition(" (")
        how = how.rstrip(")")
        label = {"xmel": "xMEL", "base": "xMEL before", "curl": "curl"}.get(who, who)
        roots = "bundle (`--cacert`)" if who == "curl" else where.get(how, how)
        out.append("| %s | %s | %.1f | %.1f | %.2f | %.2f |" % (label, roots, r["wall_ms"], r["cpu_ms"],
                                                              r["wall_ms"] / curl["wall_ms"],
                                                              r["cpu_ms"] / curl["cpu_ms"]))
    return out


def targets(tls, churn):
    rows = ["| target | figure | |", "|---|---|---|"]
    if tls:
        c = tls["check"]
        x, curl = c["xmel (folder)"], c["curl (bundle)"]
        w, p = x["wall_ms"] / curl["wall_ms"], x["cpu_ms"] / curl["cpu_ms"]
        rows.append("| one TLS check with the system's roots <= 0.65 x curl's | %.2f x (wall), %.2f x (CPU) | %s |" %
                    (w, p, verdict(w <= 0.65 and p <= 0.65)))
        ind = tls["indicator"]["xmel"]
        per = ind["polls"]["cpu_ms_per_poll"]
        stock = ind.get("stock_conf_polls")
        rows.append("| CPU of one TLS poll in the running indicator <= 2 ms | %.2f ms (%sa plain poll: %.2f ms) | %s |" %
                    (per, "with OpenSSL's stock settings: %.2f ms; " % stock["cpu_ms_per_poll"] if stock else "",
                     ind["plain_polls"]["cpu_ms_per_poll"], verdict(per <= 2.0)))
        for key, what in (("tls", "after a TLS poll"), ("sound", "after an alert with sound")):
            m = ind[key]
            rows.append("| resident memory %s <= 8 MB | RSS %.2f MB, PSS %.2f MB | %s |" %
                        (what, m["VmRSS"] / MB, m["Pss"] / MB, verdict(m["VmRSS"] <= 8 * MB)))
    if churn:
        x = churn["indicators"].get("xmel")
        if x:
            rows.append("| a flood of network news (%.0f changes/s for %.0f s) <= a few percent of a core (3 %%) | "
                        "%.2f %% | %s |" % (churn["changes_per_s"], churn["flood_s"], x["flood_core_pct"],
                                            verdict(x["flood_core_pct"] <= 3.0)))
    return rows


def indicator_table(tls):
    ind = tls["indicator"]
    out = ["The running indicator (Xvfb with openbox): the CPU of a poll asked for by a double-click, over %d polls "
           "one after another (every thread of the process, ended ones included, divided by the polls); memory in "
           "a fresh indicator after its first poll, and after the alert of its first poll with sound (five beeps "
           "through SDL's disk driver):" % ind["xmel"]["polls"]["polls"], "",
           "| build | CPU per TLS poll | CPU per plain poll | after a plain poll | after a TLS poll | "
           "after the alert |", "|---|---|---|---|---|---|"]
    stock = ind["xmel"].get("stock_conf_polls")
    if stock:
        out[0] += (" (with OpenSSL's stock settings instead of the machine's openssl.cnf, which puts P-384 first "
                   "among the key exchange groups, a TLS poll of xMEL takes %.2f ms)" % stock["cpu_ms_per_poll"])
    for name in sorted(ind, key=lambda n: n != "xmel"):
        r = ind[name]
        mem = lambda m: "RSS %.2f MB, PSS %.2f MB" % (m["VmRSS"] / MB, m["Pss"] / MB)
        out.append("| %s | %.2f ms | %.2f ms | %s | %s | %s |" % (
            {"xmel": "xMEL", "base": "xMEL before"}.get(name, name), r["polls"]["cpu_ms_per_poll"],
            r["plain_polls"]["cpu_ms_per_poll"], mem(r["plain"]), mem(r["tls"]), mem(r["sound"])))
    top = ind["xmel"]["tls"].get("top")
    if top:
        out += ["", "Largest mappings after a TLS poll (RSS): " +
                ", ".join("%s %d kB" % (n, kb) for n, kb in top) + "."]
    top = ind["xmel"]["sound"].get("top")
    if top:
        out += ["", "Largest mappings after the alert (RSS): " + ", ".join("%s %d kB" % (n, kb) for n, kb in top) + "."]
    return out


def churn_table(churn):
    out = ["A flood of network news: a network namespace of its own, `ip -batch` adding and removing the default "
           "route, eight other routes and a global address as fast as the kernel takes them (%.0f changes a "
           "second for %.0f s), the indicators side by side in it:" % (churn["changes_per_s"], churn["flood_s"]),
           "", "| build | CPU during the flood | idle before | RSS before / after |", "|---|---|---|---|"]
    for name, r in sorted(churn["indicators"].items(), key=lambda kv: kv[0] != "xmel"):
        out.append("| %s | %.2f %% of a core | %.2f %% | %d / %d kB |" % (
            {"xmel": "xMEL", "before": "xMEL before", "base": "xMEL before"}.get(name, name), r["flood_core_pct"],
            r["idle_core_pct"], r["rss_kb_before"], r["rss_kb_after"]))
    return out


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    work, doc = argv[1], argv[2]
    tls, churn = load(work, "tls.json"), load(work, "churn.json")
    if not tls and not churn:
        return
    text = [BEGIN, "", "## TLS with the system's roots, memory, network news", "",
            "Measured %s by bench/tlsbench.py and bench/netchurn.py, in the same run; the MB here is 1024 kB." %
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), ""]
    text += targets(tls, churn) + [""]
    if tls:
        text += checks_table(tls) + [""] + indicator_table(tls) + [""]
    if churn:
        text += churn_table(churn) + [""]
    text.append(END)
    block = "\n".join(text)
    print(block)
    if doc == "-":
        return
    try:
        old = open(doc).read()
    except OSError:
        old = "# Performance\n"
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + block + old[old.index(END) + len(END):]
    else:
        new = old.rstrip("\n") + "\n\n" + block + "\n"
    with open(doc, "w") as f:
        f.write(new)


if __name__ == "__main__":
    main(sys.argv)
