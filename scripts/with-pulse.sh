#!/bin/sh
# with-pulse.sh - run a command with a private PulseAudio sound server.
#
# The alert's sound tests normally use SDL's disk driver; a few need the
# sound server a desktop really has, because opening it is what the
# alert task's stack must hold.  This starts PulseAudio with a null sink
# (nothing is heard) on a socket in a temporary folder, runs the command
# with PULSE_SERVER pointing at it and XMEL_PULSE=1 (which those tests
# look for), and stops the server again by its process id, passing on
# the command's exit status.
#
#   scripts/with-pulse.sh ctest --test-dir build -R Pulse
#
# Needs pulseaudio.

set -u

. "$(dirname "$0")/wait-up.sh"

pa_pid=
tmp=$(mktemp -d "${TMPDIR:-/tmp}/xmel-pulse.XXXXXX") || exit 1

cleanup() {
    stop_started "$pa_pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "with-pulse.sh: pulseaudio is not installed" >&2
    exit 127
fi

mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
# -n: no default configuration, only the two modules named here; the
# socket takes clients without a cookie.  A server of its own means that
# neither a user's session nor a desktop's sound settings are touched.
HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=no --disallow-module-loading \
    --load="module-null-sink sink_name=xmel_null" \
    --load="module-native-protocol-unix socket=$tmp/native auth-anonymous=1" \
    >"$tmp/pulse.log" 2>&1 &
pa_pid=$!

wait_up "with-pulse.sh: pulseaudio" "$pa_pid" "$tmp/pulse.log" test -S "$tmp/native"
case $? in
0) ;;
2) pa_pid= && exit 1 ;;
*) exit 1 ;;
esac

PULSE_SERVER="unix:$tmp/native"
XMEL_PULSE=1
export PULSE_SERVER XMEL_PULSE

"$@"
status=$?
exit $status
