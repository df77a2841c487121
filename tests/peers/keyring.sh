#!/bin/sh
# Runs a command inside a private D-Bus session bus whose Secret Service is gnome-keyring with an
# unlocked login collection, in a throw-away home. With --no-secret-service the session bus has
# no Secret Service at all (nothing serves it and nothing can be activated for it).
#   keyring.sh [--no-secret-service] -- command [args...]
# The command's exit status is the script's. Status 77 means a needed program is missing.
set -eu

mode=keyring
if [ "${1:-}" = "--no-secret-service" ]; then mode=none; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
[ "$#" -gt 0 ] || { echo "usage: keyring.sh [--no-secret-service] -- command [args...]" >&2; exit 2; }

for tool in dbus-run-session dbus-send; do
  command -v "$tool" >/dev/null 2>&1 || { echo "keyring.sh: $tool is not installed" >&2; exit 77; }
done
if [ "$mode" = keyring ] && ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "keyring.sh: gnome-keyring-daemon is not installed" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pellacrest-keyring.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
       XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" KEYRING_PEER_WORK="$work"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

if [ "$mode" = none ]; then
  # A session bus with no service folders: org.freedesktop.secrets cannot even be activated.
  cat >"$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  set +e
  dbus-run-session --config-file="$work/session.conf" -- "$@"
  status=$?
  exit "$status"
fi

set +e
dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$KEYRING_PEER_WORK/keyring.log" 2>&1 &
  daemon=$!
  ready=no
  for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
       grep -q "boolean true"; then ready=yes; break; fi
    sleep 0.1
  done
  if [ "$ready" != yes ]; then
    echo "keyring.sh: gnome-keyring-daemon did not come up" >&2
    cat "$KEYRING_PEER_WORK/keyring.log" >&2
    kill "$daemon" 2>/dev/null
    exit 1
  fi
  "$@"
  status=$?
  kill "$daemon" 2>/dev/null
  exit "$status"
' keyring-peer "$@"
status=$?
exit "$status"
