#!/bin/sh
# Runs an unprivileged Dovecot IMAP server for tests, on high 127.0.0.1 ports.
#
#   tests/peers/dovecot.sh start DIR [selfsigned]   # set up DIR and start the server
#   tests/peers/dovecot.sh stop DIR                 # stop it (DIR is left for inspection)
#   tests/peers/dovecot.sh restart DIR              # start a stopped DIR again, same ports
#
# start creates DIR (must be absent or empty) with:
#   DIR/ca.pem                  test CA certificate (openssl CLI)
#   DIR/server.pem, server.key  the served certificate: signed by the CA, or self-signed with
#                               "selfsigned"; names localhost and 127.0.0.1 either way
#   DIR/ports.env               IMAP_PORT=<STARTTLS/plain port>  IMAPS_PORT=<implicit TLS port>
#   DIR/home/alice/Maildir      mailbox of user "alice", password "secret" (passwd-file), with
#                               the folders INBOX, Sent (\Sent special use) and Drafts (\Drafts)
#   DIR/dovecot.log             the server's log
# and prints the ports.env lines. The server runs in the foreground (dovecot -F) in the
# background of this shell, as user nobody when started by root. Clients from 127.0.0.1 may
# LOGIN before STARTTLS (Dovecot treats loopback as secure). Exit 77 when Dovecot is absent.
set -eu

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|restart DIR [selfsigned]" >&2; exit 2; }

DOVECOT=${DOVECOT:-/usr/sbin/dovecot}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

launch_failed() {
  echo "dovecot did not start; see $1/dovecot.log and $1/dovecot.out" >&2
  cat "$1/dovecot.out" >&2 || true
  exit 1
}

# Starts the server of an already set-up DIR in the background and waits until both listeners
# accept; answers false when it did not come up.
launch() {
  dir=$1
  . "$dir/ports.env"
  imap_port=$IMAP_PORT
  imaps_port=$IMAPS_PORT
  if [ "$(id -u)" = 0 ]; then
    chown -R nobody:nogroup "$dir"
    run="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  else
    run=""
  fi
  # Foreground server, detached from this shell's standard streams.
  $run "$DOVECOT" -F -c "$dir/dovecot.conf" >"$dir/dovecot.out" 2>&1 </dev/null &
  echo $! >"$dir/dovecot.pid"

  # Ready when both listeners accept.
  i=0
  until /usr/bin/python3 - "$imap_port" "$imaps_port" <<'PY' 2>/dev/null
import socket, sys
for p in sys.argv[1:]:
    socket.create_connection(("127.0.0.1", int(p)), timeout=0.5).close()
PY
  do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$(cat "$dir/dovecot.pid")" 2>/dev/null; then
      kill "$(cat "$dir/dovecot.pid")" 2>/dev/null || true
      return 1
    fi
    sleep 0.1
  done
}

case "$cmd" in
start)
  [ -x "$DOVECOT" ] || { echo "dovecot not installed" >&2; exit 77; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mode=${3:-ca}
  mkdir -p "$dir/run" "$dir/state" "$dir/home/alice/Maildir"

  # Certificates: a CA and a server certificate for localhost / 127.0.0.1.
  cat >"$dir/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=Pellacrest Test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  if [ "$mode" = selfsigned ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=localhost" \
      -keyout "$dir/server.key" -out "$dir/server.pem" \
      -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
  else
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
      -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  fi

  imap_port=$(free_port)
  imaps_port=$(free_port)
  while [ "$imaps_port" = "$imap_port" ]; do imaps_port=$(free_port); done
  printf 'IMAP_PORT=%s\nIMAPS_PORT=%s\n' "$imap_port" "$imaps_port" >"$dir/ports.env"

  echo "alice:{PLAIN}secret::::$dir/home/alice::" >"$dir/users"

  cat >"$dir/dovecot.conf" <<CONF
protocols = imap
listen = 127.0.0.1
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
default_internal_user = nobody
default_internal_group = nogroup
default_login_user = nobody
ssl = yes
ssl_cert = <$dir/server.pem
ssl_key = <$dir/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {
  driver = passwd-file
  args = $dir/users
}
userdb {
  driver = passwd-file
  args = $dir/users
}
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = $imap_port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps_port
    ssl = yes
  }
}
service anvil {
  chroot =
}
service stats {
  unix_listener stats-reader {
    mode = 0666
  }
  unix_listener stats-writer {
    mode = 0666
  }
}
CONF

  # A free port can be taken by another test between the probe and Dovecot's bind: then take
  # two new ones.
  tries=0
  until launch "$dir"; do
    tries=$((tries + 1))
    if [ $tries -ge 5 ] || ! grep -q "Address already in use" "$dir/dovecot.out"; then launch_failed "$dir"; fi
    new_imap=$(free_port)
    new_imaps=$(free_port)
    while [ "$new_imaps" = "$new_imap" ]; do new_imaps=$(free_port); done
    sed -i -e "s/^    port = $imap_port\$/    port = @IMAP@/" -e "s/^    port = $imaps_port\$/    port = @IMAPS@/" "$dir/dovecot.conf"
    sed -i -e "s/@IMAP@/$new_imap/" -e "s/@IMAPS@/$new_imaps/" "$dir/dovecot.conf"
    imap_port=$new_imap
    imaps_port=$new_imaps
    printf 'IMAP_PORT=%s\nIMAPS_PORT=%s\n' "$imap_port" "$imaps_port" >"$dir/ports.env"
  done
  cat "$dir/ports.env"
  ;;
restart)
  # The same mailbox, configuration and ports as before the stop.
  [ -f "$dir/dovecot.conf" ] || { echo "no Dovecot set up in $dir" >&2; exit 2; }
  dir=$(cd "$dir" && pwd)
  # The stopped master may not have removed its pid file yet; its pid could be reused.
  rm -f "$dir/run/master.pid"
  launch "$dir" || launch_failed "$dir"
  cat "$dir/ports.env"
  ;;
stop)
  if [ -f "$dir/dovecot.pid" ]; then
    pid=$(cat "$dir/dovecot.pid")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/dovecot.pid"
  fi
  ;;
*)
  echo "usage: $0 start|stop|restart DIR [selfsigned]" >&2
  exit 2
  ;;
esac
