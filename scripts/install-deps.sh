#!/bin/sh
# Installs the Debian/Ubuntu packages xMEL needs, in two lists:
#
#   scripts/install-deps.sh run     what building and running need
#                                   (scripts/run.sh installs these)
#   scripts/install-deps.sh         both lists: also what the tests need
#                                   (scripts/test.sh and CI install these)
#   scripts/install-deps.sh --list [run|test|all]
#                                   prints a list, one package a line
#
# Packages that are installed already are not asked for again: when none
# is missing, nothing runs as root and nothing is fetched.  Otherwise run
# it as root, or as a user who may use sudo.
set -eu

# Building and running: the compiler and CMake, the -dev packages of the
# libraries the program links or loads, and the certificate authorities
# a TLS connection to a real mail server is checked against.  Nothing
# here starts a service or replaces one the desktop has.
RUN_PACKAGES="
  cmake g++ make pkg-config
  libfltk1.3-dev libsecret-1-dev libsdl2-dev libssl-dev libx11-dev libxrandr-dev
  libdbus-1-dev
  ca-certificates
"

# Testing only (scripts/test.sh).  One group a line; add a new need on
# its own line in the group it belongs to, or as a new group.
TEST_PACKAGES="
  libgtest-dev
  clang libclang-rt-14-dev
  clang-format
  xvfb x11-utils xdotool wmctrl imagemagick
  openbox
  xfwm4 fluxbox icewm i3-wm xterm x11-xserver-utils
  awesome bspwm herbstluftwm fvwm3 jwm
  sway xwayland grim
  metacity marco mate-desktop-common mate-settings-daemon-common
  dovecot-core dovecot-pop3d dovecot-imapd openssl
  python3
  gnome-keyring dbus dbus-x11 libsecret-tools
  python3-dbus python3-gi libgmime-3.0-0
  dunst fonts-dejavu-core
  pulseaudio
  desktop-file-utils hicolor-icon-theme man-db groff-base librsvg2-bin
  dpkg-dev file gzip
  git iproute2 procps psmisc
  polybar i3blocks lemonbar jq
"

list() {
    case ${1:-all} in
    run) words=$RUN_PACKAGES ;;
    test) words=$TEST_PACKAGES ;;
    all) words="$RUN_PACKAGES $TEST_PACKAGES" ;;
    *) echo "install-deps.sh: unknown list $1 (run, test or all)" >&2; exit 2 ;;
    esac
    for p in $words; do echo "$p"; done
}

case ${1:-all} in
--list) list "${2:-all}"; exit 0 ;;
run | test | all) packages=$(list "${1:-all}") ;;
*) echo "usage: install-deps.sh [run | all | --list [run|test|all]]" >&2; exit 2 ;;
esac

missing=
for p in $packages; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "install-deps.sh: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
