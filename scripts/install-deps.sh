#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when every package is
# already present it only checks and returns.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git patch ca-certificates python3
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libexpected-dev nlohmann-json3-dev
  libicu-dev libssl-dev libmimalloc-dev
  libzip-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth
  debian-archive-keyring
  libglib2.0-dev libsecret-1-dev gnome-keyring dbus dbus-daemon
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
