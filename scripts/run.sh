#!/bin/sh
# One command from a fresh clone to a running indicator: installs what is
# needed, builds xMEL in ./build and starts it with the given profile (by
# default ~/.config/xmel/XMEL.INI).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXMEL_TESTS=OFF >/dev/null
cmake --build "$here/build" -j"$(nproc)" >/dev/null
if [ -z "${DISPLAY:-}" ]; then
  echo "xmel: built in $here/build, but there is no X display here (DISPLAY is not set)." >&2
  echo "xmel: start it from a desktop session: $here/build/xmel ~/.config/xmel/XMEL.INI" >&2
  exit 2
fi
profile=${1:-"$HOME/.config/xmel/XMEL.INI"}
exec "$here/build/xmel" "$profile"
