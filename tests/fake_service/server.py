#!/usr/bin/env python3
"""A local stand-in for the domain service, for tests and demos.

Run:  python3 server.py --port 0 --port-file PATH   (listens on 127.0.0.1)

It records every request (method, HTTP version, path, raw query, headers,
body, client port) in a journal and answers either from a scripted queue or with the
default answer of the service operation that the path names.

Control endpoints (JSON in, JSON out):
  GET  /__control/journal  -> {"requests": [...]}
  POST /__control/reset    clears the journal, the scripts, the settings and
                           everything the default answers remembered
  POST /__control/script   {"responses": [entry, ...]} appends to the queue
  POST /__control/config   merges settings used by the default answers

A script entry answers the first later request that it matches ("method"
and "path", the path without query, each optional) and is used once:
  status (200), body (text) | json (any JSON value) | body_b64, headers
  ({name: value} or [[name, value], ...]), delay_ms, content_length
  (announce more bytes than are sent, then close), close (true: drop the
  connection without answering), stream_bytes (send a chunked body of that
  many bytes of "x"; -1: without end, until the client leaves, at most
  STREAM_CAP_BYTES in STREAM_CAP_SECONDS, then close unfinished).

Settings: api_key (authentication accepts only it), token_ttl (seconds),
token_not_before and token_not_after (the token's window as offsets in
seconds from now; they win over token_ttl), token (a token text handed out
as it is),
key_reuse_ttl, required_hooks, policy_assembly, read_context_policies
({read context: base64 policy}, chosen before policy_assembly),
key_cache_ttl, disable_read_logging, hook_response ({hook name: body}),
require_bearer (default true).

--setting NAME=JSON (repeatable) sets one setting; --policy CONTEXT=FILE
(repeatable) installs FILE (compiled or text WebAssembly) as the read policy
of read context CONTEXT. Command-line settings survive /__control/reset.
"""

import argparse
import base64
import json
import os
import re
import secrets
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote_plus

ID_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
KEK_ID = 1
KEK_PREFIX = b"fake-kek-1:"
STREAM_CAP_BYTES = 1 << 30
STREAM_CAP_SECONDS = 30


def random_id(prefix, length):
    return prefix + "".join(secrets.choice(ID_ALPHABET) for _ in range(length))


def cbor_head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for info, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * size):
            return bytes([major << 5 | info]) + n.to_bytes(size, "big")
    raise ValueError("integer too large")


def cbor(value):
    if isinstance(value, bool):
        return b"\xf5" if value else b"\xf4"
    if isinstance(value, int):
        return cbor_head(0, value) if value >= 0 else cbor_head(1, -1 - value)
    if isinstance(value, bytes):
        return cbor_head(2, len(value)) + value
    if isinstance(value, str):
        data = value.encode()
        return cbor_head(3, len(data)) + data
    if isinstance(value, list):
        return cbor_head(4, len(value)) + b"".join(cbor(v) for v in value)
    if isinstance(value, dict):
        return cbor_head(5, len(value)) + b"".join(cbor(k) + cbor(v) for k, v in value.items())
    raise TypeError(type(value))


def b64(data):
    return base64.b64encode(data).decode()


def data_key_wrapper(key):
    """The CBOR AEAD object in which the service hands out a data key."""
    return b64(cbor([[7, 2, {}], key]))


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.defaults = {}  # settings from the command line
        self.reset()

    def reset(self):
        self.journal = []
        self.scripts = []
        self.settings = json.loads(json.dumps(self.defaults))
        self.peers = {}  # (domain id, nickname) -> peer domain id
        self.capsule_tags = {}  # capsule id -> capsule-wide tags of its seal request

    def take_script(self, method, path):
        with self.lock:
            for i, entry in enumerate(self.scripts):
                if entry.get("method", method) == method and entry.get("path", path) == path:
                    return self.scripts.pop(i)
        return None

    def setting(self, name, default=None):
        with self.lock:
            return self.settings.get(name, default)


STATE = State()


class Request:
    def __init__(self, method, path, query, headers, body, match):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.params = {k: unquote_plus(v) for k, v in match.groupdict().items()}

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except ValueError:
            return None

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


# ---- default answers: (method, path pattern) -> handler(request) -> (status, JSON value or None)

ROUTES = []
DOMAIN = r"/domains/(?P<domain>[^/]+)"
CAPSULE = DOMAIN + r"/capsules/(?P<capsule>[^/]+)"


def route(method, pattern, bearer=True):
    def register(handler):
        ROUTES.append((method, re.compile(pattern + "$"), bearer, handler))
        return handler

    return register


def bad_request(field, message):
    return 400, {"field": field, "message": message}


@route("POST", DOMAIN + r"/authenticate", bearer=False)
def authenticate(request):
    body = request.json()
    if not isinstance(body, dict) or not isinstance(body.get("token"), str):
        return bad_request("token", "a token is required")
    expected = STATE.setting("api_key")
    if expected is not None and body["token"] != expected:
        return 401, {"message": "invalid API key"}
    now = int(time.time())
    token = {
        "AEAD": [7, 2, {}],
        "Encrypted": secrets.token_bytes(16),
        "KeyID": secrets.token_bytes(4),
        "Nonce": secrets.token_bytes(12),
        "NotValidAfter": now + int(STATE.setting("token_not_after", STATE.setting("token_ttl", 3600))),
        "NotValidBefore": now + int(STATE.setting("token_not_before", -60)),
        "DomainID": request.params["domain"],
    }
    if STATE.setting("token") is not None:
        return 200, {"token": STATE.setting("token")}
    return 200, {"token": b64(cbor(token))}


@route("GET", DOMAIN + r"/peer-domain")
def get_peer(request):
    query = dict(pair.split("=", 1) if "=" in pair else (pair, "") for pair in request.query.split("&") if pair)
    nickname = unquote_plus(query.get("nickname", ""))
    with STATE.lock:
        peer = STATE.peers.get((request.params["domain"], nickname))
    if peer is None:
        return 404, {"resourceType": "domain", "identifier": nickname, "message": "peer domain not found"}
    return 200, {"id": peer}


@route("POST", DOMAIN + r"/peer-domain")
def create_peer(request):
    body = request.json()
    if not isinstance(body, dict) or not isinstance(body.get("importAliasForChild"), str):
        return bad_request("importAliasForChild", "required")
    peer = random_id("dm-", 11)
    with STATE.lock:
        for nickname in body.get("nicknames") or []:
            STATE.peers[(request.params["domain"], nickname)] = peer
    return 200, {"id": peer, "apiKey": b64(secrets.token_bytes(24))}


@route("POST", DOMAIN + r"/capsules")
def create_capsule(request):
    key = secrets.token_bytes(32)
    config = {"requiredHooks": STATE.setting("required_hooks", [])}
    if STATE.setting("key_reuse_ttl") is not None:
        config = {"keyReuseTTL": STATE.setting("key_reuse_ttl"), **config}
    return 200, {
        "id": random_id("ca-", 22),
        "dataKey": data_key_wrapper(key),
        "encryptedDataKey": b64(KEK_PREFIX + key),
        "keyEncryptionKeyID": KEK_ID,
        "createToken": "ct-" + secrets.token_hex(8),
        "writeContextConfiguration": config,
    }


@route("POST", CAPSULE + r"/open")
def open_capsule(request):
    body = request.json()
    if not isinstance(body, dict) or body.get("keyID") != KEK_ID:
        return bad_request("keyID", "unknown key")
    try:
        encrypted = base64.b64decode(body.get("encryptedDek", ""), validate=True)
    except ValueError:
        encrypted = b""
    if not encrypted.startswith(KEK_PREFIX):
        return bad_request("encryptedDek", "not a data key of this service")
    read_config = {}
    if STATE.setting("disable_read_logging") is not None:
        read_config["disableReadLogging"] = STATE.setting("disable_read_logging")
    if STATE.setting("key_cache_ttl") is not None:
        read_config["keyCacheTTL"] = STATE.setting("key_cache_ttl")
    context = unquote_plus(dict(p.partition("=")[::2] for p in request.query.split("&")).get("readContext", ""))
    policies = STATE.setting("read_context_policies") or {}
    read_config["policyAssembly"] = policies.get(context, STATE.setting("policy_assembly", ""))
    with STATE.lock:
        tags = STATE.capsule_tags.get(request.params["capsule"], [])
    return 200, {
        "decryptionKey": data_key_wrapper(encrypted[len(KEK_PREFIX):]),
        "readContextConfiguration": read_config,
        "openToken": "ot-" + secrets.token_hex(8),
        "capsuleTags": tags,
    }


@route("POST", CAPSULE + r"/seal")
def seal_capsule(request):
    body = request.json()
    if not isinstance(body, dict) or not isinstance(body.get("createToken"), str):
        return bad_request("createToken", "required")
    with STATE.lock:
        STATE.capsule_tags[request.params["capsule"]] = body.get("capsuleTags", [])
    return 200, None


@route("POST", CAPSULE + r"/log")
def add_log_entry(request):
    body = request.json()
    if not isinstance(body, dict) or not isinstance(body.get("openToken"), str):
        return bad_request("openToken", "required")
    return 200, None


@route("POST", DOMAIN + r"/hooks/data-tagging/(?P<hook>[^/]+)/invoke")
def invoke_hook(request):
    canned = (STATE.setting("hook_response") or {}).get(request.params["hook"])
    if canned is not None:
        return 200, canned
    body = request.json()
    if not isinstance(body, dict) or not isinstance(body.get("records"), list):
        return bad_request("records", "required")
    records = [
        {"elements": [{"capsuleTags": [], "spanTags": []} for _ in record.get("elements", [])]}
        for record in body["records"]
    ]
    return 200, {"version": "1.0.0", "records": records}


# ---- HTTP


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeDomainService/1"
    # Headers and body go out in two writes; without this each answer waits for a delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_GET

    def handle_any(self):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        try:
            if path.startswith("/__control/"):
                self.control(path, body)
            else:
                self.service(path, query, body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up (a time limit, usually)

    def control(self, path, body):
        payload = json.loads(body.decode("utf-8")) if body else {}
        if path == "/__control/journal":
            with STATE.lock:
                answer = {"requests": list(STATE.journal)}
        elif path == "/__control/reset":
            with STATE.lock:
                STATE.reset()
            answer = {}
        elif path == "/__control/script":
            responses = payload["responses"] if isinstance(payload, dict) else payload
            with STATE.lock:
                STATE.scripts.extend(responses)
            answer = {}
        elif path == "/__control/config":
            with STATE.lock:
                STATE.settings.update(payload)
            answer = {}
        else:
            self.answer(404, json.dumps({"message": "unknown control endpoint"}).encode(), [])
            return
        self.answer(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])

    def service(self, path, query, body):
        headers = [[k, v] for k, v in self.headers.items()]
        with STATE.lock:
            STATE.journal.append({
                "method": self.command,
                "version": self.request_version,
                "path": path,
                "query": query if "?" in self.path else None,
                "headers": headers,
                "body": body.decode("utf-8", errors="replace"),
                "body_b64": b64(body),
                "client_port": self.client_address[1],
            })
        entry = STATE.take_script(self.command, path)
        if entry is not None:
            self.scripted(entry)
            return
        for method, pattern, bearer, handler in ROUTES:
            match = pattern.search(path)
            if method != self.command or match is None:
                continue
            request = Request(self.command, path, query, headers, body, match)
            auth = request.header("Authorization") or ""
            if bearer and STATE.setting("require_bearer", True) and not auth.startswith("Bearer "):
                status, value = 401, {"message": "a bearer token is required"}
            else:
                status, value = handler(request)
            data = b"" if value is None else json.dumps(value, separators=(",", ":")).encode()
            self.answer(status, data, [("Content-Type", "application/json")] if value is not None else [])
            return
        self.answer(404, json.dumps({"message": "no such operation"}).encode(), [("Content-Type", "application/json")])

    def scripted(self, entry):
        time.sleep(entry.get("delay_ms", 0) / 1000)
        if entry.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "body_b64" in entry:
            data = base64.b64decode(entry["body_b64"])
        elif "json" in entry:
            data = json.dumps(entry["json"], separators=(",", ":")).encode()
        else:
            data = entry.get("body", "").encode("utf-8")
        headers = entry.get("headers", {})
        headers = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
        if "stream_bytes" in entry:
            self.stream(entry.get("status", 200), entry["stream_bytes"], headers)
            return
        if "json" in entry and not any(k.lower() == "content-type" for k, _ in headers):
            headers.append(("Content-Type", "application/json"))
        self.answer(entry.get("status", 200), data, headers, entry.get("content_length"))

    def stream(self, status, count, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        endless = count < 0
        remaining = STREAM_CAP_BYTES if endless else count
        deadline = time.monotonic() + STREAM_CAP_SECONDS
        chunk = b"x" * (1 << 20)
        try:
            while remaining > 0 and time.monotonic() < deadline:
                part = chunk[:min(len(chunk), remaining)]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                remaining -= len(part)
            if endless:
                self.close_connection = True
            else:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def answer(self, status, data, headers, content_length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        announced = len(data) if content_length is None else content_length
        self.send_header("Content-Length", str(announced))
        if announced != len(data):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", help="where to write the chosen port once listening")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--policy", action="append", default=[], metavar="CONTEXT=FILE",
                        help="the read policy that opening under read context CONTEXT hands out")
    parser.add_argument("--setting", action="append", default=[], metavar="NAME=JSON",
                        help="one setting of the default answers, e.g. disable_read_logging=false")
    args = parser.parse_args()
    for entry in args.setting:
        name, _, value = entry.partition("=")
        STATE.defaults[name] = json.loads(value)
    for entry in args.policy:
        context, _, path = entry.partition("=")
        with open(path, "rb") as f:
            STATE.defaults.setdefault("read_context_policies", {})[context] = b64(f.read())
    STATE.reset()
    server = Server(("127.0.0.1", args.port), Handler)
    server.verbose = args.verbose
    port = server.server_address[1]
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w") as f:
            f.write(str(port))
        os.replace(temporary, args.port_file)
    else:
        print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
