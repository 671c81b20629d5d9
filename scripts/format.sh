#!/bin/sh
# The house style of .clang-format, applied to every C and C++ file that
# git tracks.
#
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; list the files that differ
#                               and exit 1 if there are any
set -eu
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
    echo "format.sh: clang-format is not installed" >&2
    exit 127
fi
files=$(git ls-files '*.c' '*.cpp' '*.h')
case ${1:-} in
--check)
    bad=0
    for f in $files; do
        if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
            echo "format.sh: $f differs from the house style" >&2
            bad=1
        fi
    done
    [ "$bad" -eq 0 ] && echo "format.sh: every file is in the house style"
    exit "$bad"
    ;;
"")
    # shellcheck disable=SC2086
    clang-format -i $files
    ;;
*)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac
