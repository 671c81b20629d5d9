#!/bin/sh
# One command from a fresh clone to a running indicator: installs what
# building and running need (scripts/install-deps.sh run, nothing for the
# tests), builds xMEL in ./build (or in XMEL_BUILD_DIR) and starts it with
# the given profile (by default ~/.config/xmel/XMEL.INI).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${XMEL_BUILD_DIR:-"$here/build"}
"$here/scripts/install-deps.sh" run
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXMEL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
if [ -z "${DISPLAY:-}" ]; then
  echo "xmel: built in $build, but there is no X display here (DISPLAY is not set)." >&2
  echo "xmel: start it from a desktop session: $build/xmel ~/.config/xmel/XMEL.INI" >&2
  exit 2
fi
profile=${1:-"$HOME/.config/xmel/XMEL.INI"}
mkdir -p "$(dirname "$profile")"
exec "$build/xmel" "$profile"
