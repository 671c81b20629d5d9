#!/bin/bash
# run.sh - xMEL's benchmark: one command that installs what it needs,
# builds xMEL, starts a real Dovecot and a private X server, measures xMEL
# and its peers in the same run, prints one table and writes it to
# docs/performance.md.
#
#   bench/run.sh                  the whole benchmark (as root; ~6 min)
#
# Knobs (environment):
#   BENCH_QUICK=1          fewer runs and 30 s of idle instead of 60 s
#   BENCH_NO_INSTALL=1     skip apt-get (the packages are there already)
#   BENCH_XMEL=PATH        measure this xmel binary instead of building
#                          one (its modules are looked up beside it)
#   BENCH_BUILD=DIR        build folder (default build-bench in the repo)
#   BENCH_DOC=FILE         where the table goes (default
#                          docs/performance.md; "-" only prints it)
#   BENCH_KEEP=1           keep the work folder (logs, pictures, JSON)
#   BENCH_ONLY="check link imap desktop tls churn"   run only some parts
#                          (add "push" for the figures of bench/push.sh,
#                          about 4 minutes more; their table is printed
#                          after the main one; "notify" for those of
#                          bench/notify.sh, about 5 minutes, whose section
#                          goes into the document too; "oauth" for those
#                          of bench/oauth.sh, printed after the table)
#   BENCH_BASE_XMEL=PATH   an older xmel measured beside this one in the
#                          tls and churn parts (a before-and-after)
#
# What runs where: three network namespaces made for the run
# (bench/netlink.sh) hold everything that talks over the network.  The
# server namespace has the benchmark Dovecot (bench/dovecot-bench.sh) on
# its own loopback, ports 110 and 995, and on 198.18.0.2 and .3; the
# loopback figures and the desktop figures run there.  Port 110 offers
# STLS on 127.0.0.1 and 198.18.0.2, as stock Dovecot does, and does not on
# 127.0.0.5 and 198.18.0.3 (ssl = no there): those two carry the plain
# figures.  The client namespace reaches 198.18.0.2 and .3 over a link that
# delays each direction by 25 ms.  The IMAP figures (bench/imap.sh) run
# on a test Dovecot of their own on the machine's loopback.
# Every process started here is stopped by its pid, and the namespaces
# are deleted at the end, also on Ctrl-C.  The benchmark's password is
# made for the run, lives only in files of mode 0600 in the work folder
# (the profiles, fetchmail's rc file, curl's netrc) and is never printed.

set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
PY=/usr/bin/python3

die() {
    echo "run.sh: $*" >&2
    exit 1
}
say() {
    echo "== $*" >&2
}

[ "$(id -u)" -eq 0 ] || die "run as root (namespaces, Dovecot and apt-get need it)"

quick=${BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then
    runs=9 link_runs=5 pic_runs=5 idle_s=30 mem_runs=1
else
    runs=21 link_runs=11 pic_runs=10 idle_s=60 mem_runs=3
fi
only=${BENCH_ONLY:-"check link imap desktop tls churn"}
doc=${BENCH_DOC:-$repo/docs/performance.md}
delay_ms=25

# ---- Packages --------------------------------------------------------------
PACKAGES="cmake g++ make pkg-config libfltk1.3-dev libsecret-1-dev libsdl2-dev libssl-dev libx11-dev
  dovecot-core dovecot-pop3d dovecot-imapd openssl xvfb openbox xdotool x11-utils wmctrl imagemagick
  x11-apps xbitmaps fetchmail curl python3 iproute2 vde-switch vde-wirefilter qt6-base-dev procps
  dunst dbus gnome-keyring libsecret-tools"
if [ "${BENCH_NO_INSTALL:-0}" != 1 ]; then
    say "installing packages"
    export DEBIAN_FRONTEND=noninteractive
    # shellcheck disable=SC2086
    { apt-get update -q && apt-get install -y -q --no-install-recommends $PACKAGES; } >/tmp/xmel-bench-apt.log 2>&1 ||
        die "apt-get failed (see /tmp/xmel-bench-apt.log)"
fi
for tool in dovecot fetchmail curl xbiff vde_switch wirefilter Xvfb openbox xdotool xwininfo import; do
    command -v "$tool" >/dev/null || die "$tool is missing (run without BENCH_NO_INSTALL=1)"
done

# ---- Work folder and clean-up ---------------------------------------------
work=$(mktemp -d /tmp/xmel-bench.XXXXXX) || die "no work folder"
chmod 0755 "$work"
net="$work/net"
dove="$work/dovecot"
silent_pid=
echo_pid=
log_pid=
cleanup() {
    local p
    for p in $silent_pid $echo_pid $log_pid; do
        kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
    done
    [ -d "$dove" ] && "$here/dovecot-bench.sh" stop "$dove"
    [ -d "$net" ] && "$here/netlink.sh" down "$net"
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
        echo "run.sh: the work folder stays: $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- Programs --------------------------------------------------------------
if [ -n "${BENCH_XMEL:-}" ]; then
    xmel=$BENCH_XMEL
    [ -x "$xmel" ] || die "$xmel is not a program"
else
    build=${BENCH_BUILD:-$repo/build-bench}
    say "building xmel in $build"
    { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXMEL_TESTS=OFF &&
        cmake --build "$build" -j"$(nproc)" --target xmel mciapi; } >"$work/build.log" 2>&1 ||
        { tail -20 "$work/build.log" >&2; die "the build failed"; }
    xmel=$build/xmel
fi
if [[ " $only " == *" desktop "* ]]; then
    say "building the helpers"
    gcc -O2 -Wall -Wextra -o "$work/firstpic" "$here/firstpic.c" -lX11 >"$work/helpers.log" 2>&1 &&
        g++ -O2 -fPIC -o "$work/qtempty" "$here/qtempty.cpp" $(pkg-config --cflags --libs Qt6Widgets) \
            >>"$work/helpers.log" 2>&1 || { cat "$work/helpers.log" >&2; die "cannot build the helpers"; }
fi

# ---- Network and server -----------------------------------------------------
cut -d' ' -f1-3 /proc/loadavg >"$work/load-start"
say "network namespaces and the delaying link"
"$here/netlink.sh" up "$net" "$delay_ms" || die "cannot make the network"
ns_s=$("$here/netlink.sh" ns "$net" server)
ns_c=$("$here/netlink.sh" ns "$net" client)
# (A process started in the background goes through ip netns exec itself,
# not through these functions, so that $! is its own pid: ip execs it.)
in_s() { ip netns exec "$ns_s" "$@"; }
in_c() { ip netns exec "$ns_c" "$@"; }

say "benchmark Dovecot"
# Addresses without STLS on port 110, on loopback and over the link.
plain_lo=127.0.0.5 plain_link=198.18.0.3
in_s "$here/dovecot-bench.sh" start "$dove" "127.0.0.1, $plain_lo, 198.18.0.2, $plain_link" 7 \
    "$plain_lo, $plain_link" || die "Dovecot did not start"
# Read the instance's values without echoing the password anywhere.
BENCH_USER=$(sed -n "s/^BENCH_USER='\(.*\)'$/\1/p" "$dove/env")
BENCH_COUNT=$(sed -n "s/^BENCH_COUNT='\(.*\)'$/\1/p" "$dove/env")
BENCH_CAFILE=$(sed -n "s/^BENCH_CAFILE='\(.*\)'$/\1/p" "$dove/env")
pass_line() { sed -n "s/^BENCH_PASS='\(.*\)'$/\1/p" "$dove/env"; }

# ---- Credentials: one password, in files of mode 0600 -----------------------
umask 077
mkdir -p "$work/home" "$work/run" "$work/cred"
cred=$work/cred
mkprof() { # FILE SERVER PORT [POLLMIN SOUND X Y]
    pass_line | "$PY" "$here/mkprofile.py" "$1" "$2" "$3" "$BENCH_USER" "${4:-10}" "${5:-0}" \
        "${6:-200}" "${7:-400}" 1024 768 || die "cannot write $1"
}
mkprof "$cred/plain.ini" $plain_lo 110
mkprof "$cred/stls.ini" 127.0.0.1 110
mkprof "$cred/tls.ini" 127.0.0.1 995
mkprof "$cred/link-plain.ini" $plain_link 110
mkprof "$cred/link-stls.ini" 198.18.0.2 110
mkprof "$cred/link-tls.ini" 198.18.0.2 995
mkprof "$cred/sound.ini" $plain_lo 110 10 1
mkprof "$cred/silent.ini" 127.0.0.1 11110
mkprof "$cred/proto.ini" 127.0.0.1 10110
mkrc() { # FILE HOST PORT plain|stls|tls
    pass_line | "$PY" -c '
import sys
user, host, port, mode, ca = sys.argv[1:6]
pw = sys.stdin.readline().rstrip("\n")
q = lambda s: "\"" + s.replace("\\", "\\\\").replace("\"", "\\\"") + "\""
check = "sslcertck sslcertfile %s sslcommonname localhost" % q(ca)
opts = {"plain": "fetchall sslproto \x27\x27", "stls": "fetchall sslproto TLS1.2+ " + check,
        "tls": "fetchall ssl " + check}[mode]
print("poll %s proto pop3 port %s auth password user %s password %s %s" % (host, port, q(user), q(pw), opts))
' "$BENCH_USER" "$2" "$3" "$4" "$BENCH_CAFILE" >"$1" || die "cannot write $1"
}
mkrc "$cred/fetchmailrc" $plain_lo 110 plain
mkrc "$cred/fetchmailrc-stls" 127.0.0.1 110 stls
mkrc "$cred/fetchmailrc-tls" 127.0.0.1 995 tls
mkrc "$cred/fetchmailrc-proto" 127.0.0.1 10110 plain
pass_line | "$PY" -c '
import sys
user = sys.argv[1]
pw = sys.stdin.readline().rstrip("\n")
for host in sys.argv[2:]:
    print("machine %s login %s password %s" % (host, user, pw))
' "$BENCH_USER" 127.0.0.1 $plain_lo 198.18.0.2 $plain_link >"$cred/netrc" || die "cannot write the netrc"
{ echo "$BENCH_USER"; pass_line; } >"$cred/poplib" || die "cannot write the poplib credentials"
umask 022

# The clients' common environment: no keyring, no session bus, the
# throwaway CA as the trusted root, a private home.
unset DBUS_SESSION_BUS_ADDRESS XMEL_BACKEND
export HOME=$work/home XDG_RUNTIME_DIR=$work/run SSL_CERT_FILE=$BENCH_CAFILE
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$work/sdl-audio.raw
export XMEL_MODULE_PATH=$(dirname "$xmel")

j() { # a JSON argv list of the arguments
    "$PY" -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@"
}
curl_argv() { # URL [tls|stls]
    case ${2:-} in
    tls) j /usr/bin/curl -s -I -X STAT --netrc-file "$cred/netrc" --cacert "$BENCH_CAFILE" "$1" ;;
    stls) j /usr/bin/curl -s -I -X STAT --netrc-file "$cred/netrc" --ssl-reqd --cacert "$BENCH_CAFILE" "$1" ;;
    *) j /usr/bin/curl -s -I -X STAT --netrc-file "$cred/netrc" "$1" ;;
    esac
}

# ---- Protocol log -------------------------------------------------------------
if [[ " $only " == *" check "* ]]; then
    say "protocol log of each client"
    : >"$work/proto.txt"
    proto() { # NAME CMD...
        local name=$1 p rc i
        shift
        rm -f "$work/proto-$name.txt" "$work/proto-$name.txt.ready"
        ip netns exec "$ns_s" "$PY" "$here/pop3log.py" 10110 110 "$work/proto-$name.txt" $plain_lo &
        p=$!
        log_pid=$p
        for ((i = 0; i < 100; i++)); do
            [ -e "$work/proto-$name.txt.ready" ] && break
            sleep 0.05
        done
        in_s "$@" >"$work/proto-$name.out" 2>&1
        rc=$?
        wait "$p"
        log_pid=
        printf '%s\t%s\t%s\t%s\n' "$name" "$rc" "$(cat "$work/proto-$name.txt" 2>/dev/null)" \
            "$(tr '\n' ' ' <"$work/proto-$name.out" | cut -c1-100)" >>"$work/proto.txt"
    }
    proto xmel "$xmel" --check "$cred/proto.ini"
    proto fetchmail /usr/bin/fetchmail -c -f "$cred/fetchmailrc-proto"
    proto curl /usr/bin/curl -s -I -X STAT --netrc-file "$cred/netrc" pop3://127.0.0.1:10110/
    proto poplib "$PY" "$here/poplib_check.py" 127.0.0.1 10110 "$cred/poplib"
    cat "$work/proto.txt" >&2
fi

# ---- The check, on loopback ---------------------------------------------------
if [[ " $only " == *" check "* ]]; then
    check_figure() { # NAME PROFILE FETCHMAILRC HOST PORT MODE
        say "one complete check on loopback, $1 ($runs runs each)"
        local scheme=pop3
        [ "$6" = tls ] && scheme=pop3s
        in_s "$PY" "$here/timeit.py" "$runs" 3 \
            "xmel=$(j "$xmel" --check "$cred/$2")" \
            "fetchmail=$(j /usr/bin/fetchmail -c -f "$cred/$3")" \
            "curl=$(curl_argv "$scheme://$4:$5/" "$6")" \
            "poplib=$(j "$PY" "$here/poplib_check.py" "$4" "$5" "$cred/poplib" "$6")" \
            >"$work/check-$1.json" || die "the $1 check figure failed"
        in_s "$PY" "$here/floor.py" "$4" "$5" "$cred/poplib" "$runs" "$6" >"$work/floor-$1.json" ||
            die "the conversation floor ($1) failed"
    }
    check_figure plain plain.ini fetchmailrc $plain_lo 110 plain
    check_figure stls stls.ini fetchmailrc-stls 127.0.0.1 110 stls
    check_figure tls tls.ini fetchmailrc-tls 127.0.0.1 995 tls
fi

# ---- The check over the delaying link -----------------------------------------
if [[ " $only " == *" link "* ]]; then
    say "round trip of the link"
    ip netns exec "$ns_s" "$PY" -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.0.2", 7)); s.listen(16)
for _ in range(int(sys.argv[1])):
    c, _ = s.accept(); c.close()
' 12 &
    echo_pid=$!
    sleep 0.3
    in_c "$PY" -c '
import json, socket, statistics, time
r = []
for _ in range(12):
    t = time.perf_counter(); c = socket.create_connection(("198.18.0.2", 7), 5)
    r.append((time.perf_counter() - t) * 1000); c.close(); time.sleep(0.05)
print(json.dumps({"median": statistics.median(r[1:]), "min": min(r[1:]), "max": max(r[1:]), "runs": r[1:]}))
' >"$work/rtt.json" || die "cannot measure the round trip"
    wait "$echo_pid"
    echo_pid=
    link_figure() { # NAME PROFILE HOST PORT MODE
        say "one complete check over the link, $1 ($link_runs runs each)"
        local scheme=pop3
        [ "$5" = tls ] && scheme=pop3s
        in_c "$PY" "$here/timeit.py" "$link_runs" 2 \
            "xmel=$(j "$xmel" --check "$cred/$2")" \
            "curl=$(curl_argv "$scheme://$3:$4/" "$5")" \
            >"$work/link-$1.json" || die "the $1 link figure failed"
        in_c "$PY" "$here/floor.py" "$3" "$4" "$cred/poplib" "$link_runs" "$5" >"$work/floor-link-$1.json" ||
            die "the link's conversation floor ($1) failed"
    }
    link_figure plain link-plain.ini $plain_link 110 plain
    link_figure stls link-stls.ini 198.18.0.2 110 stls
    link_figure tls link-tls.ini 198.18.0.2 995 tls
fi

# ---- IMAP, on a test Dovecot of its own ----------------------------------------
if [[ " $only " == *" imap "* ]]; then
    say "one IMAP check, plain, STARTTLS and TLS ($runs runs each)"
    RUNS=$runs "$here/imap.sh" "$xmel" "$work" >"$work/imap.txt" || die "the IMAP figures failed"
fi

# ---- The desktop: memory, first picture, idle, 200 polls ----------------------
if [[ " $only " == *" desktop "* ]]; then
    say "desktop figures on Xvfb with openbox (about $((idle_s + 90)) s)"
    mail="$work/mailbox"
    printf 'From bench@localhost Mon Jan  1 00:00:00 2024\nSubject: one\n\nOne.\n' >"$mail"
    ip netns exec "$ns_s" "$PY" "$here/silent_server.py" 127.0.0.1 11110 "$work/silent.counts" &
    silent_pid=$!
    "$PY" - "$work/x.cfg" <<EOF
import json, sys
json.dump({
    "xmel": "$xmel", "xbiff": "/usr/bin/xbiff", "qtempty": "$work/qtempty", "firstpic": "$work/firstpic",
    "work": "$work", "profile_plain": "$cred/plain.ini", "profile_tls": "$cred/tls.ini",
    "profile_sound": "$cred/sound.ini", "profile_silent": "$cred/silent.ini",
    "silent_counts": "$work/silent.counts", "mailfile": "$mail",
    "xbiff_pos": [300, 300], "mem_runs": $mem_runs, "pic_runs": $pic_runs, "idle_s": $idle_s,
    "storm_polls": 200, "storm_limit_s": 45,
}, open(sys.argv[1], "w"))
EOF
    in_s timeout 900 "$repo/scripts/with-x.sh" "$PY" "$here/xbench.py" "$work/x.cfg" "$work/desktop.json" ||
        die "the desktop figures failed (logs in $work; BENCH_KEEP=1 keeps them)"
    kill "$silent_pid" 2>/dev/null
    wait "$silent_pid" 2>/dev/null
    silent_pid=
fi

# ---- TLS with the system's roots, TLS polls, memory (bench/tlsbench.py) ----------
if [[ " $only " == *" tls "* ]]; then
    say "TLS with the system's roots, TLS polls in the indicator, memory after TLS and sound"
    umask 077
    pass_line >"$cred/pass" || die "cannot write the password file"
    umask 022
    "$PY" - "$work/tls.cfg" <<EOF
import json, sys
json.dump({
    "xmel": "$xmel", "base_xmel": "${BENCH_BASE_XMEL:-}", "host": "127.0.0.1", "tls_port": 995,
    "plain_host": "$plain_lo", "plain_port": 110, "user": "$BENCH_USER", "pass_file": "$cred/pass",
    "cafile": "$BENCH_CAFILE", "dovecot_log": "$dove/log/dovecot.log", "work": "$work/tls",
    "runs": $runs, "polls": 40,
}, open(sys.argv[1], "w"))
EOF
    in_s timeout 900 "$repo/scripts/with-x.sh" "$PY" "$here/tlsbench.py" "$work/tls.cfg" "$work/tls.json" ||
        die "the TLS figures failed (logs in $work/tls; BENCH_KEEP=1 keeps them)"
fi

# ---- A flood of network news (bench/netchurn.py) ---------------------------------
if [[ " $only " == *" churn "* ]]; then
    say "a flood of network news, 40 s"
    timeout 300 "$repo/scripts/with-x.sh" "$PY" "$here/netchurn.py" "$work/churn.json" 40 "xmel=$xmel" \
        ${BENCH_BASE_XMEL:+"base=$BENCH_BASE_XMEL"} >/dev/null || die "the network news figure failed"
fi

# ---- Push, on a test Dovecot of its own ------------------------------------------
if [[ " $only " == *" push "* ]]; then
    say "push: delivery to picture, idle, memory, forced disconnects"
    "$here/push.sh" "$xmel" "$work" >"$work/push.txt" || die "the push figures failed"
fi

# ---- Notifications, on a test Dovecot of their own --------------------------------
if [[ " $only " == *" notify "* ]]; then
    say "notifications: memory with notify off and on, round trips of the check that notifies"
    BENCH_DOC=$doc "$here/notify.sh" "$xmel" "$work" >"$work/notify.txt" || die "the notification figures failed"
fi

# ---- XOAUTH2 and the password command, on a test Dovecot of their own ------------
if [[ " $only " == *" oauth "* ]]; then
    say "XOAUTH2 beside curl, the password command's cost"
    RUNS=$runs "$here/oauth.sh" "$xmel" >"$work/oauth.txt" || die "the XOAUTH2 figures failed"
fi

# ---- The table ------------------------------------------------------------------
say "the table"
cut -d' ' -f1-3 /proc/loadavg >"$work/load-end"
cp "$dove/dovecot.conf" "$work/dovecot.conf"
"$PY" "$here/report.py" "$work" "$xmel" "$doc" "$delay_ms" "$idle_s" || die "cannot write the report"
"$PY" "$here/tlsreport.py" "$work" "$doc" || die "cannot write the TLS report"
[ -s "$work/push.txt" ] && cat "$work/push.txt"
[ -s "$work/notify.txt" ] && cat "$work/notify.txt"
[ -s "$work/oauth.txt" ] && cat "$work/oauth.txt"
exit 0
