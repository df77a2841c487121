#!/usr/bin/python3
"""Loopback stand-in for the decision service (RuredaRav) and a Gemini decision endpoint (tests only).

Listens on 127.0.0.1 (port 0 unless --port), HTTP/1.1 with keep-alive, and prints "PORT <n>".
POST /<mode>/.../v1/ruredarav and POST /<mode>/.../gemini-decision answer by <mode>:
  ok             a full answer (verdict human 0.9, team_queue "sales", urgency 3, reply expected)
  spam           {"answers":{"verdict":{"choice":"spam"}}}
  empty          {}
  nonjson        a text body that is not JSON
  401            401 {"error":"unauthorized"}
  404model       404 with a model-not-found body
  500            500 {"error":"boom"}
  429            429 with Retry-After: 1
  verdict-<choice>-<confidence>[-reply]
                 the ok answer with that verdict and confidence, reply expected only with "-reply"
  delay-<ms>     the ok answer after waiting <ms> before the status line
  trickle-<ms>   headers at once, then one body byte every <ms>
Any other path answers 404 "no route". Every request is appended to --record FILE as one JSON line
{conn, method, path, headers: [[name, value]...], body}; conn numbers the TCP connection it came on.
"""
import argparse
import itertools
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=0)
p.add_argument("--record", required=True)
ARGS = p.parse_args()

CONNECTIONS = itertools.count(1)
LOCK = threading.Lock()

OK = {"answers": {"verdict": {"choice": "human", "confidence": 0.9}, "team_queue": {"choice": "sales"},
                  "reply_expected": {"noul": True}, "starts_new_topic": {"noul": False}, "urgency": {"score": 3}},
      "reason_codes": ["asks_question"]}


def record(entry):
    with LOCK:
        with open(ARGS.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this each answer waits for a delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn_id = next(CONNECTIONS)

    def answer(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        record({"conn": self.conn_id, "method": "POST", "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()], "body": body})
        if not (self.path.endswith("/v1/ruredarav") or self.path.endswith("/gemini-decision")):
            self.answer(404, "no route")
            return
        mode = self.path.strip("/").split("/")[0]
        if mode == "ok":
            self.answer(200, json.dumps(OK))
        elif mode == "spam":
            self.answer(200, '{"answers":{"verdict":{"choice":"spam"}}}')
        elif mode == "empty":
            self.answer(200, "{}")
        elif mode == "nonjson":
            self.answer(200, "<html>busy</html>")
        elif mode == "401":
            self.answer(401, '{"error":"unauthorized"}')
        elif mode == "404model":
            self.answer(404, '{"error":{"message":"The model `x` does not exist"}}')
        elif mode == "500":
            self.answer(500, '{"error":"boom"}')
        elif mode == "429":
            self.answer(429, '{"error":"slow down"}', [("Retry-After", "1")])
        elif mode.startswith("verdict-"):
            parts = mode.split("-")
            answer = json.loads(json.dumps(OK))
            answer["answers"]["verdict"] = {"choice": parts[1], "confidence": float(parts[2])}
            answer["answers"]["reply_expected"] = {"noul": parts[3:] == ["reply"]}
            self.answer(200, json.dumps(answer))
        elif mode.startswith("delay-"):
            time.sleep(int(mode[6:]) / 1000)
            self.answer(200, json.dumps(OK))
        elif mode.startswith("trickle-"):
            data = json.dumps(OK).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.flush()
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(int(mode[8:]) / 1000)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.answer(404, "no route")


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", ARGS.port), Handler)
print("PORT %d" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
