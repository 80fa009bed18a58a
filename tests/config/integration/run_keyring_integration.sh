#!/bin/sh
# Runs the keyring integration program inside a private D-Bus session with a
# gnome-keyring secrets daemon unlocked from standard input. Works as root
# and without a display. Exit 77 (skipped) only when the daemon cannot start.
set -u
program=$1
# In CI the Secret Service must be there: a skip would hide a real failure.
skip=77
[ -n "${CI:-}" ] && skip=1
export skip

# A program that is not there is a failure, not a missing D-Bus (both end in 127 below).
if [ ! -x "$program" ]; then
  echo "FAIL: $program is not built"
  exit 1
fi

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed; the Secret Service integration test cannot run"
    exit $skip
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

dbus-run-session -- sh -c '
  if ! printf "%s" "tolmak-keyring-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>"$HOME/daemon.log"; then
    echo "SKIP: gnome-keyring-daemon could not start:"; cat "$HOME/daemon.log"
    exit "$skip"
  fi
  exec "$1"
' keyring-session "$program"
status=$?
if [ "$status" -eq 127 ]; then
  echo "SKIP: no D-Bus session could be started"
  exit "$skip"
fi
exit "$status"
