#!/bin/sh
# Installs every Debian/Ubuntu package that xMEL needs to build, run and
# be tested.  Run as root, or as a user who may use sudo.
set -eu

PACKAGES="
  cmake g++ make pkg-config
  libfltk1.3-dev libsecret-1-dev libsdl2-dev libssl-dev libx11-dev libgtest-dev zlib1g-dev
  xvfb openbox xdotool x11-utils wmctrl imagemagick
  dovecot-core dovecot-pop3d openssl
  gnome-keyring dbus dbus-x11 libsecret-tools pulseaudio
  desktop-file-utils man-db dpkg-dev hicolor-icon-theme
  clang clang-format libclang-rt-14-dev
  iproute2 procps psmisc ca-certificates
"

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Dovecot's packages try to start the system service; a container or CI
# machine has no init to start it with, and xMEL's tests run their own.
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $PACKAGES
