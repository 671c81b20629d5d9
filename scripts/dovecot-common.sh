# dovecot-common.sh - what the test server (scripts/dovecot.sh) and the
# benchmark server (bench/dovecot-bench.sh) make the same way.  Sourced,
# not run.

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
