#!/bin/sh
# run.sh - fuzzes the POP3 and the IMAP conversation, the push link's
# IDLE reader and the profile reader for a bounded time, shared between
# them.
#
#   fuzz/run.sh [SECONDS]       (default 60, a quarter for each target)
#
# Builds the targets (fuzz/build.sh) into build-fuzz/, then runs each on a
# working copy of its seed corpus (fuzz/corpus/pop3/, fuzz/corpus/imap/ and
# fuzz/corpus/idle/: the replies of a normal POP3 or IMAP conversation or
# of IDLE, and of the awkward cases;
# fuzz/corpus/profile/: small profile files), so the seeds in the tree stay as they are.  Exits
# non-zero when a fuzzer found a crash, a sanitizer report, a broken
# promise of the code under test, or a unit slower than 10 s; the input
# that did it is left in build-fuzz/ (crash-*, timeout-*).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
quarter=$(( seconds / 4 > 0 ? seconds / 4 : 1 ))
out=$top/build-fuzz
"$top/fuzz/build.sh" "$out" >/dev/null

# fuzz TARGET SEEDS MAXLEN SECONDS
fuzz() {
    rm -rf "$out/$1-corpus"
    mkdir -p "$out/$1-corpus"
    cp "$top/fuzz/$2"/* "$out/$1-corpus/"
    (cd "$out" && ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
        "./$1" -max_total_time="$4" -max_len="$3" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$1-corpus" 2>"$1.log") || {
        tail -40 "$out/$1.log" >&2
        echo "run.sh: the fuzzer $1 found a problem (see $out/$1.log)" >&2
        exit 1
    }
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$out/$1.log" | tail -2
}

fuzz pop3_fuzz corpus/pop3 4096 "$quarter"
fuzz imap_fuzz corpus/imap 4096 "$quarter"
fuzz idle_fuzz corpus/idle 4096 "$quarter"
fuzz profile_fuzz corpus/profile 8192 "$quarter"
echo "run.sh: no problem in ${seconds}s of fuzzing"
