#!/usr/bin/python3
"""notify_report.py - the section of bench/notify.sh's figures: the
indicator's memory with notifications off and on, where the difference
goes (per mapping), and the round trips of the check that notifies.
Prints it and puts it into DOC between "<!-- notify:begin -->" and
"<!-- notify:end -->" (the section is added at the end of DOC the first
time; "-" only prints).

    notify_report.py NOTIFY_JSON DOC [BEFORE_JSON [DELAY_MS [SETTLE_S]]]

BEFORE_JSON: the same figures of an older build, shown beside ("" for
none); DELAY_MS: how long the relay held each answer back; SETTLE_S:
the seconds the wake-ups were counted over.
"""
import json
import sys
import time

BEGIN = "<!-- notify:begin -->"
END = "<!-- notify:end -->"
TITLE = "## Notifications of new mail: memory and round trips"
KEYS = ("VmRSS", "Pss", "Private", "Anonymous")
VARIANT = {"profile": "password in the profile", "keyring": "password in the keyring"}
LABEL = {"on": "notify=on, ASCII header", "on-encoded": "notify=on, encoded words (GMime opened)"}
# The libraries worth naming when the indicator maps them already.
NAMED = ("libglib-2.0", "libgio-2.0", "libgobject-2.0", "libsecret-1", "libdbus-1", "libsystemd", "libgmime",
         "libnotify", "libxmelkeystore", "libxmelnotify")


def mem(m):
    return "%d / %d / %d / %d kB" % tuple(m[k] for k in KEYS)


def diff(a, b):
    return "**%+d** / %+d / **%+d** / %+d kB" % tuple(b[k] - a[k] for k in KEYS)


def turns(res):
    t = sorted(set(c["turns"] for c in res["checks"]))
    words = " · ".join(" ".join(w) for w in res["checks"][0]["commands"])
    ms = sorted(c["ms"] for c in res["checks"])[len(res["checks"]) // 2]
    return "/".join(map(str, t)), "%s (%.0f ms)" % (words, ms), max(t)


def where(off, on, limit=10):
    """The mappings that grew most: RSS/private kB."""
    rows = []
    for k in set(off) | set(on):
        a, b = off.get(k, {"Rss": 0, "Private": 0}), on.get(k, {"Rss": 0, "Private": 0})
        if b["Rss"] != a["Rss"] or b["Private"] != a["Private"]:
            rows.append((b["Rss"] - a["Rss"], b["Private"] - a["Private"], k.rsplit("/", 1)[-1], k in off))
    rows.sort(reverse=True)
    return ", ".join("%s %+d/%+d%s" % (n, r, p, "" if was else " (new)") for r, p, n, was in rows[:limit])


def brought(off_res, on_res):
    """What the notifications brought, apart from how many other processes
    share the pages the indicator maps anyway: the RSS and the private
    part of the libraries mapped that were not (their relocated data
    included), and the growth of the heap, the stacks and the other
    anonymous mappings (medians over the runs)."""
    rss, priv, anon = [], [], []
    off_maps = off_res["mappings"]
    own = lambda per: sum(v["Rss"] for k, v in per.items() if k.startswith("["))
    for per in on_res.get("all_mappings", [on_res["mappings"]]):
        new = [v for k, v in per.items() if k not in off_maps and k.startswith("/")]
        rss.append(sum(v["Rss"] for v in new))
        priv.append(sum(v["Private"] for v in new))
        anon.append(own(per) - own(off_maps))
    med = lambda xs: sorted(xs)[len(xs) // 2]
    return "%d kB (private %d kB) + %+d kB = **%d kB** (private **%d kB**)" % (
        med(rss), med(priv), med(anon), med(rss) + med(anon), med(priv) + med(anon))


def named(maps):
    found = sorted({n for k in maps for n in NAMED if "/" + n in k})
    return ", ".join(found) if found else "none of " + ", ".join(NAMED[:6])


def memory_rows(r, before):
    out = []
    for variant, protos in r.items():
        for proto, res in protos.items():
            P, V = proto.upper(), VARIANT[variant]
            off = res["off"]["memory"]
            out.append("| %s, %s, notify off | %s; %d; %d | | |" % (P, V, mem(off), off["Threads"], off["Wakeups"]))
            for mode in ("on", "on-encoded"):
                if mode not in res:
                    continue
                on = res[mode]["memory"]
                out.append("| %s, %s, %s, after its notification | %s; %d; %d | %s; %+d; %+d | %s |" %
                           (P, V, LABEL[mode], mem(on), on["Threads"], on["Wakeups"], diff(off, on),
                            on["Threads"] - off["Threads"], on["Wakeups"] - off["Wakeups"],
                            brought(res["off"], res[mode])))
                b = (before or {}).get(variant, {}).get(proto, {})
                if mode in b:
                    b_off, b_on = b["off"]["memory"], b[mode]["memory"]
                    out.append("| %s, %s, %s, **the build before** (libnotify, GIO, a GLib main loop) | %s; %d; %d | "
                               "%s; %+d; %+d | %s |" % (P, V, LABEL[mode], mem(b_on), b_on["Threads"],
                                                        b_on["Wakeups"], diff(b_off, b_on),
                                                        b_on["Threads"] - b_off["Threads"],
                                                        b_on["Wakeups"] - b_off["Wakeups"],
                                                        brought(b["off"], b[mode])))
    return out


def section(r, before, delay, settle):
    lines = ["Measured %s by bench/notify.sh (medians of %d runs each; kB of 1024 bytes)." %
             (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
              len(next(iter(next(iter(r.values())).values()))["off"]["runs"])), ""]
    lines += ["| Memory of the indicator after the check that found one new message | RSS / PSS / private / "
              "anonymous; threads; wake-ups in the last %d s | on less off: the same | brought by the notifications: the "
              "libraries mapped that were not (private: their relocated data and the pages no other process maps) "
              "+ the growth of heap, stacks and anonymous mappings |" % settle, "|---|---|---|---|"]
    lines += memory_rows(r, before)
    lines += ["", "| Round trips of that check (turns: each a burst of the client's writes after an answer "
              "reached it; the last, LOGOUT or QUIT, is not waited for; ms: the median conversation, each answer held back "
              "%d ms) | notify off | notify=on (it notifies) "
              "| more |" % delay, "|---|---|---|---|"]
    for proto, res in r.get("profile", next(iter(r.values()))).items():
        t_off, w_off, m_off = turns(res["off"])
        t_on, w_on, m_on = turns(res["on"])
        lines.append("| %s | %s: %s | %s: %s | %+d (target: at most 1) |" %
                     (proto.upper(), t_off, w_off, t_on, w_on, m_on - m_off))
    lines += ["", "What the indicator maps with notifications off, and where the difference goes (RSS/private kB "
              "per mapping against off; \"new\": not mapped with notifications off):", ""]
    for variant, protos in r.items():
        for proto, res in protos.items():
            lines.append("- %s, %s, notify off, maps: %s" %
                         (proto.upper(), VARIANT[variant], named(res["off"]["mappings"])))
            for mode in ("on", "on-encoded"):
                if mode in res:
                    lines.append("  - %s: %s" % (LABEL[mode], where(res["off"]["mappings"], res[mode]["mappings"])))
    return "\n".join(lines)


def main(argv):
    if len(argv) not in (3, 4, 5, 6):
        sys.exit(__doc__.split("\n\n")[1])
    r = json.load(open(argv[1]))
    before = json.load(open(argv[3])) if len(argv) > 3 and argv[3] else None
    text = section(r, before, int(argv[4]) if len(argv) > 4 else 25, int(argv[5]) if len(argv) > 5 else 5)
    print(text)
    doc = argv[2]
    if doc == "-":
        return 0
    with open(doc) as f:
        old = f.read()
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN) + len(BEGIN)] + "\n" + text + "\n" + old[old.index(END):]
    else:
        new = old.rstrip("\n") + "\n\n" + TITLE + "\n\n" + BEGIN + "\n" + text + "\n" + END + "\n"
    with open(doc, "w") as f:
        f.write(new)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
