#!/bin/sh
# The two package lists of scripts/install-deps.sh against a finished
# build of the program:
#
#  - `run` and `test` share no package, and `all` is the two together;
#  - every system file the program's own targets read while building
#    (the headers the compiler recorded, the libraries and tools the link
#    and configure used) belongs to a package of the `run` list or to one
#    that such a package pulls in, so `scripts/run.sh` installs enough;
#  - nothing the `run` list pulls in starts a system service (a mail
#    server or a sound server on a user's desktop).
#
#   tests/install_lists.sh SOURCE_DIR BUILD_DIR
#
# Needs dpkg (a Debian or Ubuntu machine with the packages installed);
# without it the test reports a skip (exit 77).
set -u
src=$1
bld=$2
deps=$src/scripts/install-deps.sh
command -v dpkg-query >/dev/null 2>&1 || { echo "no dpkg here"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/xmel-lists.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0

"$deps" --list run | sort >"$tmp/run"
"$deps" --list test | sort >"$tmp/test"
"$deps" --list all | sort >"$tmp/all"
sort -u "$tmp/run" "$tmp/test" >"$tmp/union"
both=$(comm -12 "$tmp/run" "$tmp/test")
[ -z "$both" ] || { echo "FAIL: in both lists: $both"; fail=1; }
cmp -s "$tmp/all" "$tmp/union" || { echo "FAIL: 'all' is not 'run' and 'test' together"; fail=1; }
[ -s "$tmp/run" ] || { echo "FAIL: the run list is empty"; exit 1; }

# The packages the run list pulls in: Depends and Pre-Depends, every
# alternative, followed through the installed packages.
cp "$tmp/run" "$tmp/closure"
cp "$tmp/run" "$tmp/queue"
while [ -s "$tmp/queue" ]; do
    # shellcheck disable=SC2046
    dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' $(cat "$tmp/queue") 2>/dev/null |
        sed -e 's/[,|]/\n/g' | sed -e 's/([^)]*)//g' -e 's/:[a-z0-9]*//' -e 's/[[:space:]]//g' |
        grep . | sort -u >"$tmp/next"
    comm -23 "$tmp/next" "$tmp/closure" >"$tmp/queue"
    sort -u "$tmp/closure" "$tmp/queue" -o "$tmp/closure"
done
# Virtual packages (c-compiler, libc-dev) are named by their providers.
# shellcheck disable=SC2046
dpkg-query -W -f='${Package}\n' $(cat "$tmp/closure") 2>/dev/null | sort -u >"$tmp/installed"

# The system files the program's targets read: the compiler's recorded
# headers, the link lines' libraries and the tools CMake found.
find "$bld" -path "$bld/tests" -prune -o -path "$bld/fuzz" -prune -o \
    \( -name compiler_depend.make -o -name link.txt \) -print >"$tmp/makefiles"
[ -s "$tmp/makefiles" ] || { echo "FAIL: no finished build in $bld"; exit 1; }
# shellcheck disable=SC2046
grep -oh '/usr/[^ :;]*' $(cat "$tmp/makefiles") >"$tmp/files"
sed -n 's/^\(CMAKE_CXX_COMPILER\|CMAKE_C_COMPILER\|CMAKE_MAKE_PROGRAM\|CMAKE_COMMAND\|PKG_CONFIG_EXECUTABLE\)[:A-Z]*=//p' \
    "$bld/CMakeCache.txt" >>"$tmp/files"
for pc in sdl2 libsecret-1; do
    pkg-config --path "$pc" >>"$tmp/files" 2>/dev/null || echo "FAIL: pkg-config does not know $pc"
done
# Who owns each of them: the file lists of the packages the run list pulls
# in, looked up by the path itself and by the path with links resolved.
info=/var/lib/dpkg/info
while read -r p; do
    ls "$info/$p.list" "$info/$p":*.list 2>/dev/null
done <"$tmp/installed" >"$tmp/lists"
# shellcheck disable=SC2046
awk '{ p = FILENAME; sub(/.*\//, "", p); sub(/(:[^:]*)?\.list$/, "", p); print p " " $0 }' \
    $(cat "$tmp/lists") >"$tmp/owned"
sort -u "$tmp/files" | while read -r f; do
    [ -e "$f" ] && echo "$f $(readlink -f "$f")"
done >"$tmp/paths"
awk 'NR == FNR { owner[$2] = $1; next }
     { p = ($1 in owner) ? owner[$1] : (($2 in owner) ? owner[$2] : "");
       if (p == "") print "FAIL: the build read " $1 ", which no package of the run list installs";
       else print p }' "$tmp/owned" "$tmp/paths" >"$tmp/needed"
grep "^FAIL" "$tmp/needed" | head -20 | grep . && fail=1
sed -i '/^FAIL/d' "$tmp/needed"
sort -u "$tmp/needed" -o "$tmp/needed"

# Services: systemd units, system-wide or per user, of packages that are
# not part of every Debian system anyway (dpkg's own backup timer).
# shellcheck disable=SC2046
dpkg-query -W -f='${Package} ${Priority}\n' $(cat "$tmp/installed") |
    awk '$2 == "required" || $2 == "important" { print $1 }' >"$tmp/base"
services=$(awk 'NR == FNR { base[$1] = 1; next } !($1 in base) { print }' "$tmp/base" "$tmp/owned" |
    grep -E ' (/usr)?/lib/systemd/(system|user)/[^/]+\.(service|socket)$' | sort -u)
[ -z "$services" ] || { echo "FAIL: the run list installs services: $services"; fail=1; }

echo "run list: $(wc -l <"$tmp/run") packages, $(wc -l <"$tmp/installed") with what they pull in;" \
    "the build read files of $(wc -l <"$tmp/needed") of them"
exit "$fail"
