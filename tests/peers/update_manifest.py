#!/usr/bin/python3
"""Loopback stand-in for the service's update manifest (tests only).

Listens on 127.0.0.1 (port 0 unless --port) and prints "PORT <n>" once it serves.
Every request is answered from --answer FILE, read afresh each time:
  {"status": 200, "body": "<text>", "delay_ms": 0}
and appended to --record FILE as one JSON line {method, path, accept}.
"""
import argparse
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=0)
p.add_argument("--record", required=True)
p.add_argument("--answer", required=True)
ARGS = p.parse_args()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(ARGS.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": "GET", "path": self.path,
                                "accept": self.headers.get("Accept")}) + "\n")
        with open(ARGS.answer, encoding="utf-8") as f:
            answer = json.load(f)
        time.sleep(answer.get("delay_ms", 0) / 1000.0)
        body = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
