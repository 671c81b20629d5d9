#!/bin/sh
# layers.sh - checks that the layers point one way, as docs/architecture.md
# draws them:
#   - only shell/ (the top) and the tests include shell/;
#   - platform/ and the sound module include nothing above the platform
#     (no subsystem folder, no common/);
#   - the display backends include their contract (backend.h, core.h) but
#     not the window core's internals (pmwin_internal.h), and the
#     program's export list for them names no internals.
#   - no program folder includes one that includes it back.
# Prints each breach and exits 1 if there is any.  Part of scripts/test.sh.
set -u
cd "$(dirname "$0")/.."
bad=0

# forbid WHAT PATTERN PATHSPEC...: no tracked file of PATHSPEC matches.
forbid() {
    what=$1
    pattern=$2
    shift 2
    if hits=$(git grep -n -E "$pattern" -- "$@"); then
        printf '%s\n' "$hits" | sed "s|^|layers.sh: $what: |" >&2
        bad=1
    fi
}

forbid "includes the top layer" '#include "shell/' '*.c' '*.cpp' '*.h' ':!shell/' ':!tests/'
forbid "the platform includes what lies above it" \
    '#include "(shell|settings|mailcheck|indicator|actions|about|common)/' platform mciapi
forbid "a backend reaches past its contract" '#include "platform/pmwin_internal.h"' platform/backend
forbid "the display module is given the window core's internals" 'internal::' cmake/xmel.dynlist

# No program folder includes one that includes it back.
folders="shell settings mailcheck indicator actions about common"
for a in $folders; do
    for b in $folders; do
        [ "$a" \< "$b" ] || continue
        ab=$(git grep -l "#include \"$b/" -- "$a/" 2>/dev/null | head -1)
        ba=$(git grep -l "#include \"$a/" -- "$b/" 2>/dev/null | head -1)
        if [ -n "$ab" ] && [ -n "$ba" ]; then
            echo "layers.sh: $a/ and $b/ include each other ($ab, $ba)" >&2
            bad=1
        fi
    done
done

[ "$bad" -eq 0 ] && echo "layers.sh: the layers point one way"
exit "$bad"
