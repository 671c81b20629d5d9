# dovecot-common.sh - what the test server (scripts/dovecot.sh) and the
# benchmark server (bench/dovecot-bench.sh) make the same way.  Sourced,
# not run.

. "$(dirname "${BASH_SOURCE[0]}")/wait-up.sh"
. "$(dirname "${BASH_SOURCE[0]}")/certs.sh"

random_password() {
    # 24 letters and digits from the kernel's random source.
    local pw=""
    while [ ${#pw} -lt 24 ]; do
        pw="$pw$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9')"
    done
    printf '%s' "${pw:0:24}"
}

# fill_mailbox DIR USER N: the maildir of USER holds exactly N messages.
fill_mailbox() {
    local dir=$1 user=$2 n=$3 md i now
    md="$dir/mail/$user"
    mkdir -p "$md/cur" "$md/new" "$md/tmp"
    find "$md/cur" "$md/new" "$md/tmp" -type f -delete
    now=$(date +%s)
    for ((i = 1; i <= n; i++)); do
        printf 'From: tester@localhost\r\nTo: %s@localhost\r\nSubject: message %d\r\nDate: %s\r\n\r\nMessage %d of %d.\r\n' \
            "$user" "$i" "$(date -R)" "$i" "$n" >"$md/new/$now.M$i.xmel"
    done
    # Dovecot will not serve mail as root; the mail belongs to nobody.
    # Only this user's folder: others may be changing at the same time.
    chown nobody:nogroup "$dir/mail"
    chown -R nobody:nogroup "$md"
    chmod -R u+rwX "$md"
}

# instance_dir DIR: make DIR the folder of a new instance (its run/, state/,
# log/ and home/, reachable by the login and mail processes, which run as
# other users) and print its absolute path; ends the script when DIR holds
# a running instance.
instance_dir() {
    local dir=$1
    mkdir -p "$dir" || die "cannot make $dir"
    dir=$(cd "$dir" && pwd)
    [ -e "$dir/run/master.pid" ] && die "$dir already holds an instance"
    chmod 0755 "$dir"
    mkdir -p "$dir/run" "$dir/state" "$dir/log" "$dir/home"
    chmod 0755 "$dir/run" "$dir/home"
    printf '%s\n' "$dir"
}

# write_conf DIR NAME LISTEN PORT TLSPORT [TUNING]: DIR/dovecot.conf of an
# instance that keeps everything in DIR (run/, state/, log/, mail/, home/,
# tls/server.pem and .key, passwd), serves POP3 on the addresses LISTEN,
# plain on PORT and TLS from the first byte on TLSPORT, to the users of the
# passwd-file with PLAIN passwords allowed, and answers a wrong password at
# once.  TUNING holds lines for the pop3-login service.  The caller appends
# blocks of its own.
write_conf() {
    local dir=$1 name=$2 listen=$3 port=$4 tlsport=$5 tuning=${6:-}
    cat >"$dir/dovecot.conf" <<EOF
# Private instance $name; everything lives in $dir.
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/log/dovecot.log
info_log_path = $dir/log/dovecot.log
instance_name = $name
protocols = pop3
listen = $listen
default_internal_user = dovecot
default_login_user = dovenull
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
mail_location = maildir:$dir/mail/%u
pop3_uidl_format = %08Xu%08Xv
ssl = yes
ssl_cert = <$dir/tls/server.pem
ssl_key = <$dir/tls/server.key
ssl_min_protocol = TLSv1.2
passdb {
  driver = passwd-file
  args = username_format=%u $dir/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$dir/home/%u
}
service pop3-login {
$tuning
  inet_listener pop3 {
    port = $port
  }
  inet_listener pop3s {
    port = $tlsport
    ssl = yes
  }
}
EOF
}

answers() { # HOST PORT: something accepts connections there
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# start_instance DIR HOST PORT TLSPORT: start Dovecot on DIR/dovecot.conf
# and wait until both ports answer on HOST; on failure stop what started
# and end the script.
start_instance() {
    local dir=$1 host=$2 port=$3 tlsport=$4
    # Dovecot keeps the caller's stderr open; give it a file instead.
    dovecot -c "$dir/dovecot.conf" </dev/null >"$dir/log/stderr.log" 2>&1 ||
        die "dovecot did not start: $(tail -3 "$dir/log/stderr.log" "$dir/log/dovecot.log" 2>/dev/null)"
    instance_answers() { [ -s "$dir/run/master.pid" ] && answers "$host" "$port" && answers "$host" "$tlsport"; }
    wait_until 100 instance_answers && return 0
    stop_instance "$dir"
    die "dovecot did not answer on its ports (see $dir/log)"
}

# stop_instance DIR: stop the instance by the pid in its master.pid (DIR
# stays, with its log); nothing to do when it does not run.
stop_instance() {
    local dir=$1 pid
    [ -s "$dir/run/master.pid" ] || return 0
    pid=$(cat "$dir/run/master.pid")
    case $pid in '' | *[!0-9]*) die "bad pid in $dir/run/master.pid" ;; esac
    stop_pid "$pid" 50
    rm -f "$dir/run/master.pid"
    return 0
}
