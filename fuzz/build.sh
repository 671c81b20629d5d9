#!/bin/sh
# build.sh - builds the fuzz targets (the POP3 and the IMAP conversation,
# the push link's IDLE reader,
# the profile reader) with clang's libFuzzer and AddressSanitizer +
# UndefinedBehaviorSanitizer.
#
#   fuzz/build.sh [OUTDIR]      (default: build-fuzz/ at the top of the tree)
#
# The conversation targets are fuzz/pop3_fuzz.cpp, fuzz/imap_fuzz.cpp and
# fuzz/idle_fuzz.cpp
# with the check's own sources; no display libraries.  Needs clang and
# libclang-rt-14-dev (or the
# runtime of the installed clang), libssl-dev.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-fuzz}
mkdir -p "$out"
CXX=${CXX_FUZZ:-clang++}
command -v "$CXX" >/dev/null || { echo "build.sh: $CXX not found (install clang)" >&2; exit 1; }
# The check's own sources: every file of mailcheck/ but the poll and the
# push link's thread and its window side, and the look (kept in the
# profile), which belong to the window.
check_sources=$(ls "$top"/mailcheck/*.cpp | grep -v -E '/(poll|push|pushctl|look)\.cpp$')
for target in pop3_fuzz imap_fuzz idle_fuzz; do
    "$CXX" -std=c++20 -g -O1 -Wall -Wextra \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
        -I"$top" \
        "$top/fuzz/$target.cpp" \
        "$top/fuzz/fuzz_support.cpp" \
        "$top/common/status.cpp" \
        $check_sources \
        "$top/platform/argsplit.cpp" \
        "$top/platform/cmdrun.cpp" \
        "$top/platform/dossecret.cpp" \
        "$top/platform/sockets.cpp" \
        "$top/platform/tls.cpp" \
        "$top/platform/trace.cpp" \
        -lssl -lcrypto -lpthread \
        -o "$out/$target"
done
"$CXX" -std=c++20 -g -O1 -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -I"$top" \
    "$top/fuzz/profile_fuzz.cpp" \
    "$top/platform/pmshapi.cpp" \
    "$top/platform/prffile.cpp" \
    "$top/platform/prfimage.cpp" \
    "$top/platform/prflock.cpp" \
    "$top/platform/trace.cpp" \
    -o "$out/profile_fuzz"
echo "built $out/pop3_fuzz $out/imap_fuzz $out/idle_fuzz $out/profile_fuzz"
