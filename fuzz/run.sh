#!/bin/sh
# run.sh - fuzzes the POP3 conversation for a bounded time.
#
#   fuzz/run.sh [SECONDS]       (default 60)
#
# Builds the target (fuzz/build.sh) into build-fuzz/, then runs it on a
# working copy of the seed corpus (fuzz/corpus/, the replies of a normal
# conversation and of the awkward cases), so the seeds in the tree stay as
# they are.  Exits non-zero when the fuzzer found a crash, a sanitizer
# report, a broken promise of the check, or a unit slower than 10 s; the
# input that did it is left in build-fuzz/ (crash-*, timeout-*).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=$top/build-fuzz
"$top/fuzz/build.sh" "$out" >/dev/null
mkdir -p "$out/corpus"
cp "$top"/fuzz/corpus/* "$out/corpus/"
cd "$out"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    ./pop3_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 corpus 2>fuzz.log || {
    tail -40 fuzz.log >&2
    echo "run.sh: the fuzzer found a problem (see $out/fuzz.log)" >&2
    exit 1
}
grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" fuzz.log | tail -2
echo "run.sh: no problem in ${seconds}s of fuzzing"
