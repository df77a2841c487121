#!/usr/bin/python3
"""Loopback stand-in for the generative AI providers (tests only).

Listens on 127.0.0.1 (port 0 unless --port), HTTP/1.1 with keep-alive, prints "PORT <n>", and
appends every request to --record FILE as one JSON line {conn, method, path, headers, body}
(path as sent, percent-encoding kept). With --tls CERT KEY it speaks TLS with that certificate.

Each family's documented paths, under a first path segment <mode>:
  POST /<mode>/.../chat/completions       OpenAI-compatible  (Authorization: Bearer KEY, or none)
  GET  /<mode>/.../models/<id>            OpenAI and Gemini model lookup
  POST /<mode>/.../messages               Anthropic          (x-api-key, anthropic-version 2023-06-01)
  POST /<mode>/.../models/<id>:generateContent   Gemini      (x-goog-api-key)
  POST /<mode>/.../v2/translate, GET .../v2/usage   DeepL    (Authorization: DeepL-Auth-Key KEY)
A wrong key gets the family's own refusal (OpenAI 401, Anthropic 401, Gemini 400 "API key not
valid", DeepL 403). Modes:
  ok           translation: {"detected_lang":"de","clean_chat_body":<text>,"translated_text":"<lang> "+<text>}
               with tools in the request: a native tool call of the first tool, or, once the
               conversation holds a tool result, the text "result: " + that result
  fenced       the ok answer inside a ```json fence
  drop         the translated text without its first [[LINK_n]] placeholder
  echo         the translated text followed by the read-only context
  nonjson      answer text that is not JSON
  empty        an answer without text
  bodynonjson  a 200 body that is not JSON
  sse          a finite text/event-stream body
  redirect     302 to another loopback address
  big          a 200 body of 6 MiB
  401 403 400key 404model 429 456 500 504   the family's error envelope with that status
  delay-<ms>   the ok answer after <ms> before the status line
  trickle-<ms> headers at once, then one body byte every <ms>
  script       with --script FILE (a JSON list): each model call under /script/ takes the next
               entry, and the last one repeats once the list is used up. An entry is
               {"text": T}, {"tools": [{"name", "arguments"}], "text": T (optional)},
               {"empty": true} or {"status": N} (the family's error envelope), each with an
               optional "delay_ms" before the status line. Tool calls come in the family's own
               shape; a request without native tools (the JSON protocol) gets the first call
               as the text {"tool": name, "arguments": args}.
"""
import argparse
import itertools
import json
import re
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=0)
p.add_argument("--record", required=True)
p.add_argument("--key", default="sk-test-key")
p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
p.add_argument("--script")
ARGS = p.parse_args()
SCRIPT = []
if ARGS.script:
    with open(ARGS.script, encoding="utf-8") as f:
        SCRIPT = json.load(f)
SCRIPT_NEXT = itertools.count(0)

CONNECTIONS = itertools.count(1)
LOCK = threading.Lock()


def record(entry):
    with LOCK:
        with open(ARGS.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def between(text, start, end):
    i = text.find(start)
    if i < 0:
        return None
    j = text.find(end, i + len(start))
    return text[i + len(start):j] if j >= 0 else None


def translation(user, mode):
    text = between(user, "<untrusted_email>\n", "\n</untrusted_email>") or ""
    lang = (re.match(r"Target language: (\S+)", user) or [None, "?"])[1]
    translated = "<%s> %s" % (lang, text)
    if mode == "drop":
        translated = re.sub(r"\[\[LINK_\d+\]\]", "", translated, count=1)
    if mode == "echo":
        translated += "\n" + (between(user, "<translation_context>\n", "\n</translation_context>") or "")
    answer = json.dumps({"detected_lang": "de", "clean_chat_body": text, "translated_text": translated})
    if mode == "fenced":
        answer = "```json\n" + answer + "\n```"
    if mode == "nonjson":
        answer = "Sure! Here is your translation."
    if mode == "empty":
        answer = ""
    return answer


ENVELOPES = {
    "completions": {
        401: {"error": {"message": "Incorrect API key provided.", "type": "invalid_request_error",
                        "code": "invalid_api_key"}},
        404: {"error": {"message": "The model `m-404` does not exist or you do not have access to it.",
                        "type": "invalid_request_error", "code": "model_not_found"}},
        "other": {"error": {"message": "request failed", "type": "server_error"}},
    },
    "anthropic": {
        401: {"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}},
        404: {"type": "error", "error": {"type": "not_found_error", "message": "model: m-404"}},
        "other": {"type": "error", "error": {"type": "api_error", "message": "request failed"}},
    },
    "gemini": {
        401: {"error": {"code": 401, "message": "Request had invalid authentication credentials.",
                        "status": "UNAUTHENTICATED"}},
        404: {"error": {"code": 404, "message": "models/m-404 is not found for API version v1beta",
                        "status": "NOT_FOUND"}},
        "other": {"error": {"code": 500, "message": "request failed", "status": "INTERNAL"}},
    },
    "deepl": {
        401: {"message": "Unauthorized"},
        404: {"message": "Not found"},
        "other": {"message": "Quota Exceeded"},
    },
}
KEY_NOT_VALID = {"error": {"code": 400, "message": "API key not valid. Please pass a valid API key.",
                           "status": "INVALID_ARGUMENT"}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn_id = next(CONNECTIONS)

    def answer(self, status, body, headers=(), content_type="application/json"):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_request(b"")

    def do_POST(self):
        self.handle_request(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

    def family(self):
        path = self.path
        if path.endswith("/chat/completions"):
            return "completions"
        if path.endswith("/messages"):
            return "anthropic"
        if path.endswith(":generateContent") or (self.command == "GET" and "/models/" in path and
                                                   self.headers.get("x-goog-api-key") is not None):
            return "gemini"
        if path.endswith("/v2/translate") or path.endswith("/v2/usage"):
            return "deepl"
        if self.command == "GET" and "/models/" in path:
            return "completions"
        return None

    def key_ok(self, family):
        h = self.headers
        if family == "completions":
            auth = h.get("Authorization")
            return auth is None or auth == "Bearer " + ARGS.key
        if family == "anthropic":
            return h.get("x-api-key") == ARGS.key
        if family == "gemini":
            return h.get("x-goog-api-key") == ARGS.key
        return h.get("Authorization") == "DeepL-Auth-Key " + ARGS.key

    def handle_request(self, raw):
        body = raw.decode("utf-8", "replace")
        record({"conn": self.conn_id, "method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()], "body": body})
        family = self.family()
        mode = self.path.strip("/").split("/")[0]
        if family is None:
            self.answer(404, "no route", content_type="text/plain")
            return
        if not self.key_ok(family):
            if family == "gemini":
                self.answer(400, KEY_NOT_VALID)
            elif family == "deepl":
                self.answer(403, ENVELOPES["deepl"][401])
            else:
                self.answer(401, ENVELOPES[family][401])
            return
        if family == "anthropic" and self.headers.get("anthropic-version") != "2023-06-01":
            self.answer(400, ENVELOPES["anthropic"]["other"])
            return
        if mode == "script" and self.command == "POST" and family != "deepl":
            self.scripted(family, json.loads(body) if body else {})
            return
        if self.error_mode(family, mode):
            return
        if mode.startswith("delay-"):
            time.sleep(int(mode[6:]) / 1000)
        if mode.startswith("trickle-"):
            self.trickle(self.success(family, "ok", body), int(mode[8:]) / 1000)
            return
        if mode == "bodynonjson":
            self.answer(200, "<html>busy</html>", content_type="text/html")
        elif mode == "sse":
            self.answer(200, 'data: {"choices":[{"delta":{"content":"Hi"}}]}\n\ndata: [DONE]\n\n',
                        content_type="text/event-stream")
        elif mode == "redirect":
            self.answer(302, "", [("Location", "http://127.0.0.2:%d%s" % (self.server.server_address[1],
                                                                        self.path.replace("/redirect/", "/ok/", 1)))])
        elif mode == "big":
            self.answer(200, b"x" * (6 * 1024 * 1024))
        else:
            self.answer(200, self.success(family, mode, body))

    def error_mode(self, family, mode):
        if mode == "400key":
            self.answer(400, KEY_NOT_VALID)
        elif mode == "401":
            self.answer(401, ENVELOPES[family][401])
        elif mode == "403":
            self.answer(403, ENVELOPES[family]["other"])
        elif mode == "404model":
            self.answer(404, ENVELOPES[family][404])
        elif mode == "429":
            self.answer(429, ENVELOPES[family]["other"], [("Retry-After", "20")])
        elif mode in ("456", "500"):
            self.answer(int(mode), ENVELOPES[family]["other"])
        elif mode == "504":
            self.answer(504, "")
        else:
            return False
        return True

    def scripted(self, family, req):
        if not SCRIPT:
            self.answer(500, ENVELOPES[family]["other"])
            return
        with LOCK:
            entry = SCRIPT[min(next(SCRIPT_NEXT), len(SCRIPT) - 1)]
        if entry.get("delay_ms"):
            time.sleep(entry["delay_ms"] / 1000)
        if "status" in entry:
            status = entry["status"]
            self.answer(status, ENVELOPES[family].get(status, ENVELOPES[family]["other"]))
            return
        text = "" if entry.get("empty") else entry.get("text", "")
        calls = entry.get("tools") or []
        if calls and not req.get("tools"):
            text, calls = json.dumps({"tool": calls[0]["name"], "arguments": calls[0].get("arguments", {})}), []
        self.answer(200, getattr(self, "scripted_" + family)(text, calls))

    @staticmethod
    def scripted_completions(text, calls):
        message = {"role": "assistant", "content": text if text or not calls else None}
        if calls:
            message["tool_calls"] = [{"id": "call_%d" % i, "type": "function",
                                      "function": {"name": c["name"], "arguments": json.dumps(c.get("arguments", {}))}}
                                     for i, c in enumerate(calls, 1)]
        return {"choices": [{"index": 0, "message": message, "finish_reason": "tool_calls" if calls else "stop"}]}

    @staticmethod
    def scripted_anthropic(text, calls):
        content = [{"type": "text", "text": text}] if text else []
        content += [{"type": "tool_use", "id": "toolu_%d" % i, "name": c["name"], "input": c.get("arguments", {})}
                    for i, c in enumerate(calls, 1)]
        return {"content": content, "stop_reason": "tool_use" if calls else "end_turn"}

    @staticmethod
    def scripted_gemini(text, calls):
        parts = [{"text": text}] if text else []
        parts += [{"functionCall": {"name": c["name"], "args": c.get("arguments", {})}} for c in calls]
        return {"candidates": [{"content": {"role": "model", "parts": parts}}]}

    def trickle(self, data, pause):
        data = (data if isinstance(data, str) else json.dumps(data)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.flush()
        try:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def success(self, family, mode, body):
        if self.command == "GET":
            if family == "deepl":
                return {"character_count": 42, "character_limit": 500000}
            model = self.path.rsplit("/models/", 1)[1]
            return {"name": "models/" + model} if family == "gemini" else {"id": model, "object": "model"}
        req = json.loads(body) if body else {}
        if family == "deepl":
            text = req["text"][0]
            return {"translations": [{"detected_source_language": "DE", "text": "<%s> %s" % (req["target_lang"], text)}]}
        if family == "completions":
            return self.completions(req, mode)
        if family == "anthropic":
            return self.anthropic(req, mode)
        return self.gemini(req, mode)

    # ---- OpenAI-compatible ----
    def completions(self, req, mode):
        messages = req.get("messages", [])
        tools = req.get("tools") or []
        if tools:
            if not all(t.get("type") == "function" and "name" in t.get("function", {}) for t in tools):
                return {"error": "bad tools"}
            results = [m["content"] for m in messages if m.get("role") == "tool"]
            if results:
                return {"choices": [{"index": 0, "message": {"role": "assistant", "content": "result: " + results[-1]}}]}
            name = tools[0]["function"]["name"]
            call = {"id": "call_1", "type": "function",
                    "function": {"name": name, "arguments": json.dumps({"verbose": True})}}
            return {"choices": [{"index": 0, "message": {"role": "assistant", "content": None, "tool_calls": [call]},
                                 "finish_reason": "tool_calls"}]}
        users = [m["content"] for m in messages if m.get("role") == "user"]
        text = translation(users[-1] if users else "", mode)
        return {"choices": [{"index": 0, "message": {"role": "assistant", "content": text if text else None}}]}

    # ---- Anthropic ----
    def anthropic(self, req, mode):
        messages = req.get("messages", [])
        tools = req.get("tools") or []
        if tools:
            if not all("name" in t and "input_schema" in t for t in tools):
                return {"error": "bad tools"}
            for m in reversed(messages):
                if m["role"] == "user" and isinstance(m["content"], list):
                    results = [c["content"] for c in m["content"] if c.get("type") == "tool_result"]
                    if results:
                        return {"content": [{"type": "text", "text": "result: " + results[-1]}]}
            return {"content": [{"type": "text", "text": "Checking."},
                                {"type": "tool_use", "id": "toolu_1", "name": tools[0]["name"],
                                 "input": {"verbose": True}}], "stop_reason": "tool_use"}
        users = [m["content"] for m in messages if m["role"] == "user" and isinstance(m["content"], str)]
        text = translation(users[-1] if users else "", mode)
        return {"content": [{"type": "text", "text": text}] if text else []}

    # ---- Gemini ----
    def gemini(self, req, mode):
        contents = req.get("contents", [])
        tools = req.get("tools") or []
        if tools:
            decls = tools[0].get("functionDeclarations") or []
            if not decls:
                return {"error": "bad tools"}
            for c in reversed(contents):
                for part in c.get("parts", []):
                    if "functionResponse" in part:
                        result = json.dumps(part["functionResponse"]["response"]["content"], separators=(",", ":"))
                        return {"candidates": [{"content": {"role": "model", "parts": [{"text": "result: " + result}]}}]}
            return {"candidates": [{"content": {"role": "model", "parts": [
                {"functionCall": {"name": decls[0]["name"], "args": {"verbose": True}}}]}}]}
        users = [c["parts"][0]["text"] for c in contents if c.get("role") == "user"]
        text = translation(users[-1] if users else "", mode)
        if not text:
            return {"candidates": []}
        return {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]}}]}


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", ARGS.port), Handler)
if ARGS.tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
