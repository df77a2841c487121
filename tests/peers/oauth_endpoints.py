#!/usr/bin/python3
"""Loopback stand-in for the identity platform's authorize and token endpoints (tests only).

Listens on 127.0.0.1 (port 0 unless --port) and prints "PORT <n>" once it serves.
  GET  /common/oauth2/v2.0/authorize?...  302 to redirect_uri?code=CODE&state=<state>
       --authorize denied: ...?error=access_denied&state=<state>
       --authorize other-error: ...?error=server_error&state=<state>
       --authorize no-code: ...?state=<state>
  POST /common/oauth2/v2.0/token           the token answer chosen by --token:
       ok (access, refresh, expires_in "7200"), no-refresh, invalid-grant (400), server-error (500)
       --delay-ms N: each token answer waits N ms first
Every request is appended to --record FILE as one JSON line {method, path, query, form}.
"""
import argparse
import json
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=0)
p.add_argument("--record", required=True)
p.add_argument("--authorize", default="code")
p.add_argument("--token", default="ok")
p.add_argument("--delay-ms", type=int, default=0)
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
        record({"method": "GET", "path": url.path, "query": query, "form": None})
        if url.path != "/common/oauth2/v2.0/authorize":
            self.send_error(404)
            return
        back = {"state": query.get("state", "")}
        if ARGS.authorize == "denied":
            back["error"] = "access_denied"
        elif ARGS.authorize == "other-error":
            back["error"] = "server_error"
        elif ARGS.authorize != "no-code":
            back["code"] = "CODE-123"
        self.send_response(302)
        self.send_header("Location", query["redirect_uri"] + "/?" + urllib.parse.urlencode(back))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        form = urllib.parse.parse_qsl(body, keep_blank_values=True)
        record({"method": "POST", "path": url.path, "query": {}, "form": form,
                "content_type": self.headers.get("Content-Type")})
        status, answer = 200, {"token_type": "Bearer", "access_token": "AT-1", "refresh_token": "RT-1",
                               "expires_in": "7200"}
        if ARGS.token == "no-refresh":
            answer.pop("refresh_token")
        elif ARGS.token == "invalid-grant":
            status, answer = 400, {"error": "invalid_grant", "error_description": "expired"}
        elif ARGS.token == "server-error":
            status, answer = 500, {"error": "temporarily_unavailable"}
        if ARGS.delay_ms:
            time.sleep(ARGS.delay_ms / 1000.0)
        data = json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
print("PORT %d" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
