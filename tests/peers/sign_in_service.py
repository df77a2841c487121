#!/usr/bin/python3
"""Loopback https stand-in for the hosted sign-in service (tests only).

Listens on 127.0.0.1 (port 0 unless --port) with --cert/--key and prints "PORT <n>" once it
serves.
  GET /authorize?redirect_uri=R&state=S   302 to R?code=C-1&state=S (S percent-encoded)
      --state wrong: the state sent back is "not-" + S;  --state none: no state at all
  anything else                           404
Every request is appended to --record FILE as one JSON line {method, path, query}.
"""
import argparse
import json
import ssl
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=0)
p.add_argument("--record", required=True)
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
p.add_argument("--state", choices=["right", "wrong", "none"], default="right")
ARGS = p.parse_args()


def record(entry):
    with open(ARGS.record, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        record({"method": "GET", "path": url.path, "query": query})
        if url.path != "/authorize" or "redirect_uri" not in query:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        back = "code=C-1"
        state = query.get("state", "")
        if ARGS.state == "wrong":
            back += "&state=" + urllib.parse.quote("not-" + state, safe="")
        elif ARGS.state == "right":
            back += "&state=" + urllib.parse.quote(state, safe="")
        self.send_response(302)
        self.send_header("Location", query["redirect_uri"] + "?" + back)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(ARGS.cert, ARGS.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
