#!/usr/bin/env bash
# Runs a program inside a private D-Bus session whose Secret Service is a freshly unlocked
# gnome-keyring with its files in a temporary home, so the machine's own keyring is never used.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -m 700 -p "$home/data" "$home/config" "$home/cache" "$home/run"
  env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
    dbus-run-session -- "$0" --inside "$@"
  exit $?
fi
shift
# A throw-away password creates and unlocks the login keyring; the daemon serves the session bus.
printf 'throw-away' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$@"
