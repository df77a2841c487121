#!/bin/sh
# Runs an unprivileged CUPS scheduler for print tests, on a free 127.0.0.1 port, with raw queues
# that print to /dev/null and keep every job's document in the spool.
#
#   tests/peers/cupsd.sh start DIR   # set up DIR and start the scheduler
#   tests/peers/cupsd.sh stop DIR    # stop it (DIR is left for inspection)
#
# start creates DIR (must be absent or empty) with:
#   DIR/etc/cupsd.conf, cups-files.conf   the scheduler's own configuration
#   DIR/etc/local.types                   the types image/bmp and image/webp
#   DIR/spool                             jobs: d<job, 5 digits>-001 is the document, byte for byte
#   DIR/log/error_log                     the scheduler's log
#   DIR/server.env                        CUPS_SERVER=127.0.0.1:<port>
# and the raw queues "Front" (the default) and "Back", and prints the server.env line. Give
# CUPS_SERVER to the program, lp, lpr and GTK; no system scheduler is touched. The scheduler
# runs in the foreground (cupsd -f) in the background of this shell, as user nobody when started
# by root. Exit 77 when cupsd or lpadmin is absent.
set -eu

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

CUPSD=${CUPSD:-/usr/sbin/cupsd}
LPADMIN=${LPADMIN:-/usr/sbin/lpadmin}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

case "$cmd" in
start)
  [ -x "$CUPSD" ] || { echo "cupsd not installed (package cups-daemon)" >&2; exit 77; }
  [ -x "$LPADMIN" ] || { echo "lpadmin not installed (package cups-client)" >&2; exit 77; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir -p "$dir/etc/ppd" "$dir/spool/tmp" "$dir/state/certs" "$dir/cache" "$dir/log"
  port=$(free_port)
  server="127.0.0.1:$port"
  echo "CUPS_SERVER=$server" >"$dir/server.env"

  if [ "$(id -u)" = 0 ]; then
    user=nobody
    group=nogroup
  else
    user=$(id -un)
    group=$(id -gn)
  fi

  cat >"$dir/etc/cups-files.conf" <<CONF
ServerRoot $dir/etc
ServerBin /usr/lib/cups
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
RequestRoot $dir/spool
TempDir $dir/spool/tmp
StateDir $dir/state
CacheDir $dir/cache
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
Printcap $dir/printcap
User $user
Group $group
SystemGroup root
FileDevice Yes
CONF

  # Stock CUPS names BMP image/x-bitmap and has no WebP; the program sends image/bmp and
  # image/webp, which the scheduler refuses unless it knows them.
  cat >"$dir/etc/local.types" <<CONF
image/bmp bmp string(0,BM)
image/webp webp string(8,WEBP)
CONF

  cat >"$dir/etc/cupsd.conf" <<CONF
LogLevel info
Listen $server
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
DefaultEncryption Never
PreserveJobFiles Yes
PreserveJobHistory Yes
MaxJobs 0
<Location />
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Location /admin>
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
    Deny all
    Allow 127.0.0.1
  </Limit>
</Policy>
CONF

  if [ "$(id -u)" = 0 ]; then
    chown -R nobody:nogroup "$dir"
    run="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  else
    run=""
  fi
  # A free port can be taken by another test between the probe and the scheduler's bind: then
  # take a new one.
  tries=0
  while :; do
    # The scheduler must not find a session bus or a system socket to announce itself on.
    env -u DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
      $run "$CUPSD" -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" >"$dir/cupsd.out" 2>&1 </dev/null &
    echo $! >"$dir/cupsd.pid"

    i=0
    up=1
    until /usr/bin/python3 - "$port" <<'PY' 2>/dev/null
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=0.5).close()
PY
    do
      i=$((i + 1))
      if [ $i -gt 100 ] || ! kill -0 "$(cat "$dir/cupsd.pid")" 2>/dev/null; then
        up=0
        break
      fi
      sleep 0.1
    done
    [ $up = 1 ] && break
    kill "$(cat "$dir/cupsd.pid")" 2>/dev/null || true
    tries=$((tries + 1))
    if [ $tries -ge 5 ] || ! cat "$dir/cupsd.out" "$dir/log/error_log" 2>/dev/null | grep -q "Address already in use"; then
      echo "cupsd did not start; see $dir/log/error_log and $dir/cupsd.out" >&2
      cat "$dir/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
      exit 1
    fi
    : >"$dir/log/error_log" 2>/dev/null || true
    old=$port
    port=$(free_port)
    server="127.0.0.1:$port"
    sed -i "s/^Listen 127.0.0.1:$old\$/Listen $server/" "$dir/etc/cupsd.conf"
    echo "CUPS_SERVER=$server" >"$dir/server.env"
  done

  for queue in Front Back; do
    "$LPADMIN" -h "$server" -p "$queue" -E -v file:///dev/null >/dev/null 2>&1
  done
  "$LPADMIN" -h "$server" -d Front >/dev/null 2>&1
  cat "$dir/server.env"
  ;;
stop)
  if [ -f "$dir/cupsd.pid" ]; then
    pid=$(cat "$dir/cupsd.pid")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/cupsd.pid"
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
