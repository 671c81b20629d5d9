#!/bin/sh
# The whole test suite: builds xMEL three times (normal with warnings as
# errors, AddressSanitizer with UndefinedBehaviorSanitizer, and
# ThreadSanitizer) and runs every test of each build against the real
# components: a private Dovecot POP3 and IMAP server on loopback, a
# private Secret Service (gnome-keyring in its own D-Bus session), a
# private X server (Xvfb) with a real window manager (openbox; the desktop
# checks also under xfwm4, fluxbox, icewm, i3 and sway with XWayland, the
# tooltip under metacity and marco with their compositors) and
# a private PulseAudio sound server (a null sink).  Then it runs the fuzz
# targets (the POP3 and the IMAP conversation, the profile reader) for a
# bounded time.  First of all it checks that every C and C++ file is in
# the house style
# (scripts/format.sh --check) and that the layers point one way
# (scripts/layers.sh).
#
#   scripts/test.sh             everything
#   XMEL_TEST_BUILDS="normal"   only some of: normal asan tsan
#   XMEL_FUZZ_SECONDS=N         fuzzing time (default 60, 0 skips it)
#
# First it installs what is missing of both lists of
# scripts/install-deps.sh (root or sudo only when something is missing).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
"$here/scripts/install-deps.sh"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
builds=${XMEL_TEST_BUILDS:-"normal asan tsan"}
status=0

echo "== checking the house style and the layers"
"$here/scripts/format.sh" --check || status=1
"$here/scripts/layers.sh" || status=1

build() {
    dir=$1
    shift
    echo "== building $dir"
    # XMEL_TESTS=ON in so many words: ./build may come from scripts/run.sh,
    # whose cache has the tests switched off.
    cmake -S "$here" -B "$here/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXMEL_WERROR=ON -DXMEL_TESTS=ON "$@" \
        >"$here/$dir.configure.log" 2>&1 ||
        { cat "$here/$dir.configure.log"; return 1; }
    cmake --build "$here/$dir" -j"$jobs"
}

suite() {
    dir=$1
    echo "== testing $dir"
    mkdir -p "$here/$dir/artifacts"
    XMEL_REQUIRE_SERVICES=1 XMEL_TEST_ARTIFACTS="$here/$dir/artifacts" \
        "$here/scripts/dovecot-netns.sh" run -- \
        "$here/scripts/dovecot.sh" run 3 -- \
        "$here/scripts/with-keyring.sh" \
        "$here/scripts/with-x.sh" \
        "$here/scripts/with-pulse.sh" \
        ctest --test-dir "$here/$dir" --output-on-failure --no-tests=error --timeout 300 -j"$jobs"
}

# The desktop checks once per window manager (scripts/wm-matrix.sh), side
# by side on displays of their own; the normal build only, the
# sanitizer builds see openbox in their suite.
matrix() {
    dir=$1
    st=0
    echo "== the desktop checks under each window manager"
    XMEL_REQUIRE_SERVICES=1 XMEL_TEST_ARTIFACTS="$here/$dir/artifacts" \
        "$here/scripts/dovecot.sh" run 3 -- "$here/scripts/wm-matrix.sh" "$here/$dir" || st=1
    # The tooltip beside the picture under compositing window managers,
    # whose shadows would fall on it.
    for wm in metacity marco; do
        echo "== the tooltip under $wm with its compositor"
        XMEL_WM=$wm XMEL_REQUIRE_SERVICES=1 XMEL_TEST_ARTIFACTS="$here/$dir/artifacts" \
            "$here/scripts/dovecot.sh" run 3 -- "$here/scripts/with-keyring.sh" "$here/scripts/with-x.sh" \
            ctest --test-dir "$here/$dir" --output-on-failure --timeout 120 -R 'e2eTooltip\.NeverChanges' || st=1
    done
    return $st
}

for b in $builds; do
    case $b in
    normal) build build ;;
    asan) build build-asan -DXMEL_SANITIZE=ON ;;
    tsan) build build-tsan -DXMEL_TSAN=ON ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
    esac
    dir=build
    [ "$b" = asan ] && dir=build-asan
    [ "$b" = tsan ] && dir=build-tsan
    case $b in
    asan)
        export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
        export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
        ;;
    tsan)
        export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
        ;;
    esac
    suite "$dir" || status=1
    if [ "$b" = normal ]; then matrix "$dir" || status=1; fi
    unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS 2>/dev/null || true
done

fuzz_seconds=${XMEL_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ] && [ -x "$here/fuzz/run.sh" ]; then
    echo "== fuzzing the POP3 and the IMAP conversation and the profile reader for ${fuzz_seconds}s"
    "$here/fuzz/run.sh" "$fuzz_seconds" || status=1
fi

if [ "$status" -eq 0 ]; then echo "== all test runs passed"; else echo "== some test runs FAILED"; fi
exit "$status"
