#!/bin/sh
# build.sh - builds the fuzz targets (the POP3 conversation, the profile
# reader) with clang's libFuzzer and AddressSanitizer +
# UndefinedBehaviorSanitizer.
#
#   fuzz/build.sh [OUTDIR]      (default: build-fuzz/ at the top of the tree)
#
# The target is fuzz/pop3_fuzz.cpp with the check's own sources; it needs
# no display libraries.  Needs clang and libclang-rt-14-dev (or the
# runtime of the installed clang), libssl-dev.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-fuzz}
mkdir -p "$out"
CXX=${CXX_FUZZ:-clang++}
command -v "$CXX" >/dev/null || { echo "build.sh: $CXX not found (install clang)" >&2; exit 1; }
"$CXX" -std=c++20 -g -O1 -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -I"$top" \
    "$top/fuzz/pop3_fuzz.cpp" \
    "$top/mailcheck/mailcheck.cpp" \
    "$top/platform/sockets.cpp" \
    "$top/platform/tls.cpp" \
    "$top/platform/trace.cpp" \
    -lssl -lcrypto -lpthread \
    -o "$out/pop3_fuzz"
"$CXX" -std=c++20 -g -O1 -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -I"$top" \
    "$top/fuzz/profile_fuzz.cpp" \
    "$top/platform/pmshapi.cpp" \
    -o "$out/profile_fuzz"
echo "built $out/pop3_fuzz $out/profile_fuzz"
