#!/bin/sh
# with-keyring.sh - run a command with a throwaway Secret Service.
#
# The keystore tests need a real Secret Service, but must never
# touch the user's own keyring or session bus.  This starts a private
# D-Bus session (dbus-run-session) on a bus of its own configuration, with
# no service activation at all, so nothing but the keyring started here
# can answer for org.freedesktop.secrets.  In it runs gnome-keyring-daemon
# with the secrets component, unlocked with a random password that goes
# through a pipe only, keeping its keyrings in a temporary XDG_DATA_HOME.
# The command runs with XMEL_KEYRING=1 (which the tests look for); its
# exit status is passed on, and the daemon is stopped by its process id
# (it can outlive the bus).  Works as root on a machine without a display.
#
#   scripts/with-keyring.sh ctest --test-dir build -R Keystore
#
# Needs dbus (dbus-run-session, dbus-send) and gnome-keyring.

set -u

. "$(dirname "$0")/wait-up.sh"

if [ -n "${XMEL_KEYRING_SESSION_DIR:-}" ]; then
    # Second half: inside the private session.
    tmp=$XMEL_KEYRING_SESSION_DIR
    unset XMEL_KEYRING_SESSION_DIR
    keyring_pid=

    cleanup() {
        stop_started "$keyring_pid"
    }
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM

    # printf is a shell builtin here, so the password is in no process's
    # arguments; it lives only in this shell and the daemon.
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    printf '%s' "$password" |
        gnome-keyring-daemon --foreground --unlock --components=secrets \
            >"$tmp/keyring.log" 2>&1 &
    keyring_pid=$!
    password=

    # NameHasOwner does not activate anything, unlike a first Secret
    # Service call would on an ordinary session bus.
    secret_service_answers() {
        dbus-send --session --print-reply --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
    }
    wait_up "with-keyring.sh: gnome-keyring-daemon" "$keyring_pid" "$tmp/keyring.log" \
        secret_service_answers
    case $? in
    0) ;;
    2) keyring_pid= && exit 1 ;;
    *) exit 1 ;;
    esac

    XMEL_KEYRING=1
    export XMEL_KEYRING
    "$@"
    status=$?
    exit $status
fi

if [ $# -eq 0 ]; then
    echo "usage: with-keyring.sh COMMAND [ARGUMENT...]" >&2
    exit 2
fi

for tool in dbus-run-session dbus-send gnome-keyring-daemon od; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with-keyring.sh: $tool is not installed" >&2
        exit 127
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/xmel-keyring.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$tmp/run" "$tmp/data" || exit 1

# A session bus like the stock one, minus the service folders: a test that
# outlives the keyring gets an error, not a second, locked keyring.
cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$tmp/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

XDG_RUNTIME_DIR="$tmp/run"
XDG_DATA_HOME="$tmp/data"
XMEL_KEYRING_SESSION_DIR=$tmp
export XDG_RUNTIME_DIR XDG_DATA_HOME XMEL_KEYRING_SESSION_DIR

# The bus daemon's own messages (as root in a container it says that it
# may not raise its descriptor limit) go to a log, not into the command's
# output.
printf '#!/bin/sh\nexec dbus-daemon "$@" 2>>"%s/bus.log"\n' "$tmp" >"$tmp/bus-daemon"
chmod +x "$tmp/bus-daemon"

dbus-run-session --config-file="$tmp/bus.conf" --dbus-daemon="$tmp/bus-daemon" -- /bin/sh "$0" "$@"
status=$?
exit $status
