# wait-up.sh - sourced by the scripts that start a server for the tests:
# waiting for it to answer, and stopping it again.
#
#   wait_up NAME PID LOG COMMAND...
#
# Runs COMMAND every 50 ms until it succeeds, for at most 10 s, while the
# server's process PID lives.  Returns 0 once it succeeded; otherwise it
# tells why on stderr, with the server's LOG, and returns 2 when the
# server ended (its pid is no longer to be stopped) or 1 when it did not
# answer in time.
wait_up() {
    wu_name=$1
    wu_pid=$2
    wu_log=$3
    shift 3
    wu_i=0
    while [ $wu_i -lt 200 ]; do
        if ! kill -0 "$wu_pid" 2>/dev/null; then
            echo "$wu_name ended at start:" >&2
            cat "$wu_log" >&2
            return 2
        fi
        if "$@"; then
            return 0
        fi
        sleep 0.05
        wu_i=$((wu_i + 1))
    done
    echo "$wu_name did not come up within 10 s" >&2
    cat "$wu_log" >&2
    return 1
}

# stop_started PID: stops the process PID that this script started (by its
# id, never by name) and reaps it; nothing when PID is empty.
stop_started() {
    if [ -n "$1" ]; then
        kill "$1" 2>/dev/null
        wait "$1" 2>/dev/null
    fi
}

# wait_until TENTHS COMMAND...: runs COMMAND every 100 ms until it
# succeeds, at most TENTHS times; returns 0 once it succeeded, 1 if it
# never did.  For what has no process to watch (a port, a file, a link).
wait_until() {
    wt_n=$1
    shift
    wt_i=0
    while [ $wt_i -lt "$wt_n" ]; do
        "$@" && return 0
        sleep 0.1
        wt_i=$((wt_i + 1))
    done
    return 1
}

# stop_pid PID TENTHS: ends the process PID (by its id, never by name):
# TERM, up to TENTHS times 100 ms to go, then KILL.
stop_pid() {
    kill "$1" 2>/dev/null
    wait_until "$2" sh -c "! kill -0 $1 2>/dev/null" || kill -9 "$1" 2>/dev/null
    return 0
}
