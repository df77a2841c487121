#!/usr/bin/python3
"""HTTPS stand-in for the organisation service (tests only).

Listens on 127.0.0.1 (--port, 0: any free port) with --cert/--key and prints "PORT <n>" once
it serves. Routes:
  GET  /api/p/b/<handle>          the organisation card
  GET  /api/p/b/<handle>/<slug>   the card of one of its links (404 unless scripted)
  POST /api/receivers             register
  POST /api/receivers/<id>/poll   poll; the signature is checked (401 when it fails)
  POST /api/receivers/<id>/revoke revoke
  GET  /download/latest.json      the update manifest
Answers come from --script FILE, read afresh for every request; every member is optional:
  {"lookup": A, "links": {<slug>: A, ...}, "register": A, "poll": [A, ...], "revoke": A, "latest": A}
  A = {"status": 200, "body": <JSON value> | "raw": "<text>", "delay_ms": 0}
The n-th poll after the last register takes the n-th answer of "poll" (the last one repeats).
Every request is appended to --record FILE as one JSON line:
  {"method", "path" (raw), "headers": [[name, value], ...], "body", "signature_ok"?}
"""
import argparse
import base64
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=0)
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
p.add_argument("--record", required=True)
p.add_argument("--script", required=True)
p.add_argument("--env", default="prod")
ARGS = p.parse_args()

REGISTRATION_LABEL = b"pellacrest-v1-register|"
# A fixed 32-byte verifying key, so tests know the organisation id it gives.
DEFAULT_VK = base64.urlsafe_b64encode(bytes(range(32))).rstrip(b"=").decode()
DEFAULTS = {
    "lookup": {"status": 200, "body": {"kind": "business", "vk": DEFAULT_VK, "name": "Acme"}},
    "links": {},
    "register": {"status": 200, "body": {"receiverId": "rc_test1", "code": "K7Q2-9XPM", "expiresAt": 1900000000000}},
    "poll": [{"status": 202}],
    "revoke": {"status": 200, "body": {"ok": True}},
    "latest": {"status": 200, "body": {"version": "0.1.0"}},
}

LOCK = threading.Lock()
REGISTERED = {}  # receiver id -> (sigPk text, claim code)
POLLS = [0]


def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def script():
    try:
        with open(ARGS.script, encoding="utf-8") as f:
            loaded = json.load(f)
    except FileNotFoundError:
        loaded = {}
    if not isinstance(loaded, dict):
        loaded = {}
    merged = dict(DEFAULTS)
    merged.update(loaded)
    return merged


def signature_ok(receiver_id, body):
    entry = REGISTERED.get(receiver_id)
    if entry is None:
        return False
    sig_pk, code = entry
    try:
        request = json.loads(body)
        raw = b64u_decode(request["signature"])
        if len(raw) != 64:
            return False
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64u_decode(sig_pk))
        der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
        message = REGISTRATION_LABEL + ARGS.env.encode() + b"|" + receiver_id.encode() + b"|" + code.encode()
        key.verify(der, message, ec.ECDSA(hashes.SHA256()))
        return True
    except (InvalidSignature, ValueError, KeyError, TypeError):
        return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, a):
        time.sleep(a.get("delay_ms", 0) / 1000.0)
        if "raw" in a:
            body = a["raw"].encode("utf-8")
        elif "body" in a:
            body = json.dumps(a["body"]).encode("utf-8")
        else:
            body = b""
        self.send_response(a.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, body, extra=None):
        line = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                "body": body}
        line.update(extra or {})
        with LOCK, open(ARGS.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(line) + "\n")

    def handle_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path = urllib.parse.urlsplit(self.path).path
        parts = path.split("/")
        s = script()
        if self.command == "GET" and len(parts) == 6 and parts[1:4] == ["api", "p", "b"]:
            self.record(body)
            links = s["links"] if isinstance(s["links"], dict) else {}
            return self.answer(links.get(urllib.parse.unquote(parts[5]), {"status": 404, "body": {"error": "not_found"}}))
        if self.command == "GET" and path.startswith("/api/p/b/"):
            self.record(body)
            return self.answer(s["lookup"])
        if self.command == "POST" and path == "/api/receivers":
            self.record(body)
            a = s["register"]
            answered = a.get("body") if isinstance(a.get("body"), dict) else {}
            try:
                sig_pk = json.loads(body)["sigPk"]
            except (ValueError, KeyError, TypeError):
                sig_pk = ""
            with LOCK:
                POLLS[0] = 0
                if isinstance(answered.get("receiverId"), str):
                    REGISTERED[answered["receiverId"]] = (sig_pk, str(answered.get("code", "")))
            return self.answer(a)
        if self.command == "POST" and len(parts) == 5 and parts[1:3] == ["api", "receivers"] and parts[4] == "poll":
            receiver_id = urllib.parse.unquote(parts[3])
            ok = signature_ok(receiver_id, body)
            self.record(body, {"signature_ok": ok})
            if not ok:
                return self.answer({"status": 401, "body": {"error": "bad_signature"}})
            with LOCK:
                n = POLLS[0]
                POLLS[0] += 1
            answers = s["poll"]
            return self.answer(answers[min(n, len(answers) - 1)])
        if self.command == "POST" and len(parts) == 5 and parts[1:3] == ["api", "receivers"] and parts[4] == "revoke":
            self.record(body)
            return self.answer(s["revoke"])
        if self.command == "GET" and path == "/download/latest.json":
            self.record(body)
            return self.answer(s["latest"])
        self.record(body)
        return self.answer({"status": 404, "body": {"error": "not_found"}})

    do_GET = handle_request
    do_POST = handle_request
    do_DELETE = handle_request


server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(ARGS.cert, ARGS.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
