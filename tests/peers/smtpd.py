#!/usr/bin/python3
"""Scripted SMTP submission server for tests (aiosmtpd; run with /usr/bin/python3).

Listens on 127.0.0.1, port 0 unless --port is given, and prints "PORT <n>" on stdout once it
accepts connections. Every message is recorded in --record DIR as msg-<n>.eml (the bytes as
received, dot-stuffing removed) and msg-<n>.json (envelope, MAIL/RCPT options, login); every
command verb it saw is appended to DIR/events.log, one per line.

  --tls none|starttls|implicit   --cert FILE --key FILE (for the two TLS modes)
  --user NAME --password PW      accepted for AUTH PLAIN and LOGIN
  --token TOKEN                  accepted for AUTH XOAUTH2 (with --user)
  --mechs PLAIN,LOGIN,XOAUTH2    mechanisms offered (default: all three)
  --no-starttls-offer            do not announce STARTTLS (with --tls starttls)
  --smtputf8 / --no-8bitmime     announce SMTPUTF8; leave out 8BITMIME
  --greeting "554 5.3.2 go away" a refusing greeting
  --auth-reply "535 5.7.139 ..." answer every AUTH with this reply
  --mail-reply "553 5.1.8 ..."   answer MAIL FROM with this reply
  --rcpt-reply ADDR=REPLY        answer RCPT TO:<ADDR> with REPLY (repeatable)
  --data-reply "554 ..."         final reply to the message text
  --drop-after-data              close the connection once the message text has arrived
  --hang-after-data              never answer the message text
  --noop-reply "502 ..."         answer NOOP with this reply
"""
import argparse
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", required=True)
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="alice")
    p.add_argument("--password", default="secret")
    p.add_argument("--token", default="token-1")
    p.add_argument("--mechs", default="PLAIN,LOGIN,XOAUTH2")
    p.add_argument("--no-starttls-offer", action="store_true")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--no-8bitmime", action="store_true")
    p.add_argument("--greeting")
    p.add_argument("--auth-reply")
    p.add_argument("--mail-reply")
    p.add_argument("--rcpt-reply", action="append", default=[])
    p.add_argument("--data-reply")
    p.add_argument("--drop-after-data", action="store_true")
    p.add_argument("--hang-after-data", action="store_true")
    p.add_argument("--noop-reply")
    return p.parse_args()


ARGS = parse_args()
# aiosmtpd warns about its own use of a deprecated session member.
warnings.simplefilter("ignore")
RCPT_REPLIES = dict(item.split("=", 1) for item in ARGS.rcpt_reply)
MECHS = set(m.strip().upper() for m in ARGS.mechs.split(",") if m.strip())
COUNTER = [0]


def event(text):
    with open(os.path.join(ARGS.record, "events.log"), "a", encoding="utf-8") as f:
        f.write(text + "\n")


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        event("EHLO " + hostname)
        session.host_name = hostname
        out = []
        for line in responses:
            word = line[4:].split(" ", 1)[0].upper()
            if word == "8BITMIME" and ARGS.no_8bitmime:
                continue
            if word == "STARTTLS" and ARGS.no_starttls_offer:
                continue
            if word == "AUTH":
                if not MECHS:
                    continue
                line = line[:4] + "AUTH " + " ".join(sorted(MECHS))
            out.append(line)
        # Keep the last line's separator a space.
        out = [l[:3] + "-" + l[4:] for l in out[:-1]] + [out[-1][:3] + " " + out[-1][4:]]
        return out

    async def handle_NOOP(self, server, session, envelope, arg):
        event("NOOP")
        return ARGS.noop_reply or "250 OK"

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        event("MAIL " + address + (" " + " ".join(mail_options) if mail_options else ""))
        if ARGS.mail_reply:
            return ARGS.mail_reply
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        event("RCPT " + address)
        if address in RCPT_REPLIES:
            return RCPT_REPLIES[address]
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        event("DATA")
        COUNTER[0] += 1
        n = COUNTER[0]
        with open(os.path.join(ARGS.record, "msg-%d.eml" % n), "wb") as f:
            f.write(envelope.original_content)
        auth = session.auth_data
        login = auth.login.decode("utf-8", "replace") if isinstance(auth, LoginPassword) else None
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "login": login,
            "mechanism": getattr(session, "auth_mechanism", None),
            "tls": server._tls_protocol is not None or ARGS.tls == "implicit",
        }
        with open(os.path.join(ARGS.record, "msg-%d.json" % n), "w", encoding="utf-8") as f:
            json.dump(meta, f)
        if ARGS.drop_after_data:
            server.transport.abort()
            return "250 OK"
        if ARGS.hang_after_data:
            await asyncio.sleep(3600)
        return ARGS.data_reply or "250 2.0.0 Accepted"

    async def auth_XOAUTH2(self, server, args):
        if "XOAUTH2" not in MECHS:
            await server.push("504 5.5.4 Unrecognized authentication type")
            return AuthResult(success=False, handled=True)
        if len(args) < 2:
            blob = await server.challenge_auth("")
        else:
            blob = base64.b64decode(args[1])
        text = blob.decode("utf-8", "replace") if isinstance(blob, bytes) else ""
        parts = dict(p.split("=", 1) for p in text.split("\x01") if "=" in p)
        event("AUTH XOAUTH2 " + parts.get("user", ""))
        if ARGS.auth_reply:
            return AuthResult(success=False, handled=False, message=ARGS.auth_reply)
        if parts.get("user") == ARGS.user and parts.get("auth") == "Bearer " + ARGS.token:
            server.session.auth_mechanism = "XOAUTH2"
            return AuthResult(success=True, auth_data=LoginPassword(ARGS.user.encode(), b""))
        # The server's error details as a challenge; the client answers with an empty line.
        await server.challenge_auth(json.dumps({"status": "401"}))
        return AuthResult(success=False, handled=False, message="535 5.7.3 Authentication unsuccessful")


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode("utf-8", "replace")
    event("AUTH %s %s" % (mechanism, login))
    if mechanism not in MECHS:
        return AuthResult(success=False, handled=False, message="504 5.5.4 Unrecognized authentication type")
    if ARGS.auth_reply:
        return AuthResult(success=False, handled=False, message=ARGS.auth_reply)
    ok = login == ARGS.user and auth_data.password.decode("utf-8", "replace") == ARGS.password
    if ok:
        session.auth_mechanism = mechanism
    return AuthResult(success=ok, handled=False)


class ScriptedSMTP(SMTP):
    async def _handle_client(self):
        if ARGS.greeting:
            event("GREETING")
            await self.push(ARGS.greeting)
            # Stay until the client quits or closes.
            while self.transport is not None and not self.transport.is_closing():
                line = await self._reader.readline()
                if not line:
                    break
                event(line.decode("ascii", "replace").strip().split(" ")[0].upper())
                if line.strip().upper() == b"QUIT":
                    await self.push("221 Bye")
                    break
                await self.push("503 5.5.1 Bad sequence of commands")
            self.transport.close()
            return
        await super()._handle_client()


async def main():
    os.makedirs(ARGS.record, exist_ok=True)
    ctx = None
    if ARGS.tls != "none":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
    handler = Handler()

    def factory():
        return ScriptedSMTP(
            handler,
            hostname="smtp.test",
            enable_SMTPUTF8=ARGS.smtputf8,
            decode_data=False,
            tls_context=ctx if ARGS.tls == "starttls" else None,
            auth_require_tls=ARGS.tls == "starttls",
            authenticator=authenticator,
        )

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        factory, host="127.0.0.1", port=ARGS.port, family=socket.AF_INET,
        ssl=ctx if ARGS.tls == "implicit" else None)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
