#!/bin/bash
# Makes OpenSMTPD produce a real bounce on loopback and prints the bounce file's path.
#   opensmtpd_bounce.sh WORKDIR MESSAGE_ID [REFUSAL]
# One smtpd with two listeners on free 127.0.0.1 ports: the first relays mail for far.test to
# the second, which delivers to local system users and so refuses nosuchuser@far.test with a
# permanent error; smtpd then bounces the message to its sender, and the bounce is relayed to a
# recording sink (tests/peers/smtpd.py). With REFUSAL (an SMTP reply such as "550 5.1.1 ...")
# the relay goes instead to a scripted server that answers RCPT with it, as a remote mail
# server would. Everything started here is stopped on exit.
# Exit status: 0 bounce written, 3 smtpd absent, 1 anything else.
set -u
work=${1:?work dir}
message_id=${2:?message id}
refusal=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
smtpd_bin=${SMTPD_BIN:-/usr/sbin/smtpd}
python=/usr/bin/python3
[ -x "$smtpd_bin" ] || { echo "smtpd not installed" >&2; exit 3; }
[ "$(id -u)" = 0 ] || { echo "smtpd must be started as root (it drops to its own users)" >&2; exit 1; }

# smtpd's spool and control socket are fixed system paths: one instance at a time.
exec 9>/tmp/pellacrest-opensmtpd.lock
flock -w 120 9 || { echo "another OpenSMTPD test run holds the lock" >&2; exit 1; }

mkdir -p "$work/sink"
sink_pid=
smtpd_pid=
remote_pid=
cleanup() {
  [ -n "$smtpd_pid" ] && kill "$smtpd_pid" 2>/dev/null && wait "$smtpd_pid" 2>/dev/null
  [ -n "$remote_pid" ] && kill "$remote_pid" 2>/dev/null && wait "$remote_pid" 2>/dev/null
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
}
trap cleanup EXIT

"$python" "$here/smtpd.py" --record "$work/sink" >"$work/sink.out" 2>"$work/sink.err" &
sink_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/sink.out" 2>/dev/null && break; sleep 0.1; done
sink_port=$(sed -n 's/^PORT //p' "$work/sink.out")
[ -n "$sink_port" ] || { echo "sink did not start" >&2; cat "$work/sink.err" >&2; exit 1; }

if [ -n "$refusal" ]; then
  mkdir -p "$work/remote"
  "$python" "$here/smtpd.py" --record "$work/remote" --rcpt-reply "nosuchuser@far.test=$refusal" \
    >"$work/remote.out" 2>"$work/remote.err" &
  remote_pid=$!
  for _ in $(seq 100); do grep -q '^PORT ' "$work/remote.out" 2>/dev/null && break; sleep 0.1; done
  relay_port=$(sed -n 's/^PORT //p' "$work/remote.out")
  [ -n "$relay_port" ] || { echo "scripted remote server did not start" >&2; exit 1; }
fi

# The listeners' ports are chosen once every helper server listens, so none of them can be handed
# a port picked here.
read -r port_in port_hop < <("$python" - <<'PY'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
PY
)

[ -n "$refusal" ] || relay_port=$port_hop

cat >"$work/smtpd.conf" <<CONF
listen on 127.0.0.1 port $port_in tag IN hostname mx.sender.test
listen on 127.0.0.1 port $port_hop tag HOP hostname mx.far.test
action "hop" relay host smtp://127.0.0.1:$relay_port helo mx.sender.test
action "local" maildir "$work/maildir/%{user.username}"
action "sink" relay host smtp://127.0.0.1:$sink_port helo mx.sender.test
match tag HOP from any for domain "far.test" action "local"
match tag IN from any for domain "far.test" action "hop"
match from any for any action "sink"
CONF
chmod 0644 "$work/smtpd.conf"
"$smtpd_bin" -n -f "$work/smtpd.conf" >"$work/smtpd.check" 2>&1 || { cat "$work/smtpd.check" >&2; exit 1; }

"$smtpd_bin" -d -v -f "$work/smtpd.conf" >"$work/smtpd.log" 2>&1 &
smtpd_pid=$!
ready=
for _ in $(seq 100); do
  if "$python" -c "import socket,sys; socket.create_connection(('127.0.0.1', $port_in), 0.2).close()" 2>/dev/null; then
    ready=1; break
  fi
  kill -0 "$smtpd_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ready" ] || { echo "smtpd did not start" >&2; cat "$work/smtpd.log" >&2; exit 1; }

"$python" - "$port_in" "$message_id" <<'PY' || { cat "$work/smtpd.log" >&2; exit 1; }
import smtplib, sys
port, mid = int(sys.argv[1]), sys.argv[2]
msg = (f"From: Ann Sender <ann@sender.test>\r\nTo: nosuchuser@far.test\r\nSubject: Quote request\r\n"
       f"Message-ID: <{mid}>\r\nDate: Mon, 03 Jun 2024 10:00:00 +0000\r\n\r\nPlease send a quote.\r\n")
with smtplib.SMTP("127.0.0.1", port, local_hostname="client.sender.test", timeout=10) as s:
    s.sendmail("ann@sender.test", ["nosuchuser@far.test"], msg)
PY

for _ in $(seq 300); do
  bounce=$(ls "$work"/sink/msg-*.eml 2>/dev/null | head -1)
  [ -n "$bounce" ] && { echo "$bounce"; exit 0; }
  sleep 0.1
done
echo "no bounce arrived" >&2
cat "$work/smtpd.log" >&2
exit 1
