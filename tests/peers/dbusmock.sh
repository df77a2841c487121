#!/bin/sh
# Starts a private D-Bus daemon and a python3-dbusmock service on it, then returns once the
# service answers. The bus address is written to DIR/address, the daemon's and the mock's
# process ids to DIR/pids (the caller ends them), the mock's call log to DIR/mock.log.
#   dbusmock.sh DIR logind         the logind template, as the system bus
#   dbusmock.sh DIR filemanager    org.freedesktop.FileManager1 with ShowItems, as a session bus
# Status 77 means a needed program is missing.
set -eu
dir=$1
kind=$2
for tool in dbus-daemon dbus-send; do
  command -v "$tool" >/dev/null 2>&1 || { echo "dbusmock.sh: $tool is not installed" >&2; exit 77; }
done
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "dbusmock.sh: python3-dbusmock is not installed" >&2; exit 77; }
mkdir -p "$dir"
dbus-daemon --session --fork --address="unix:path=$dir/bus" --print-address=3 --print-pid=4 \
  3>"$dir/address" 4>"$dir/pids"
address=$(head -n1 "$dir/address")
case "$kind" in
  logind)
    name=org.freedesktop.login1
    DBUS_SYSTEM_BUS_ADDRESS=$address /usr/bin/python3 -m dbusmock --system --template logind \
      -l "$dir/mock.log" >"$dir/mock.out" 2>&1 &
    bus=--system ;;
  filemanager)
    name=org.freedesktop.FileManager1
    DBUS_SESSION_BUS_ADDRESS=$address /usr/bin/python3 -m dbusmock --session "$name" \
      /org/freedesktop/FileManager1 org.freedesktop.FileManager1 -l "$dir/mock.log" >"$dir/mock.out" 2>&1 &
    bus=--session ;;
  *) echo "dbusmock.sh: unknown service $kind" >&2; exit 2 ;;
esac
echo $! >>"$dir/pids"
for _ in $(seq 1 100); do
  if DBUS_SYSTEM_BUS_ADDRESS=$address DBUS_SESSION_BUS_ADDRESS=$address dbus-send $bus --print-reply \
       --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:$name 2>/dev/null |
     grep -q "boolean true"; then
    if [ "$kind" = filemanager ]; then
      DBUS_SESSION_BUS_ADDRESS=$address dbus-send --session --print-reply --dest=$name /org/freedesktop/FileManager1 \
        org.freedesktop.DBus.Mock.AddMethod string:org.freedesktop.FileManager1 string:ShowItems \
        string:ass string: string: >/dev/null
    fi
    exit 0
  fi
  sleep 0.1
done
echo "dbusmock.sh: $name did not come up" >&2
cat "$dir/mock.out" >&2
exit 1
