#!/usr/bin/env python3
"""Loopback HTTP server for tests.

Routes are re-read from the routes file on every request, so a test may add
routes while the server runs. Prints "PORT <n>" once it listens.
"""
import argparse, base64, json, sys, time, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

ap = argparse.ArgumentParser()
ap.add_argument("--routes", required=True)
ap.add_argument("--log", required=True)
ap.add_argument("--port", type=int, default=0)
args = ap.parse_args()
log_lock = threading.Lock()


def load_routes():
    try:
        with open(args.routes) as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def handle_any(self):
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        with log_lock, open(args.log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": parts.path, "query": parts.query,
                                "headers": {k: v for k, v in self.headers.items()},
                                "body": base64.b64encode(body).decode()}) + "\n")
        route = None
        for r in load_routes():
            if r["path"] == parts.path and r["method"] in ("*", self.command):
                route = r
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if route.get("delay_ms") and "events" not in route:
            time.sleep(route["delay_ms"] / 1000.0)
        self.send_response(route["status"])
        if "events" in route:
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            for e in route["events"]:
                if route.get("delay_ms"):
                    time.sleep(route["delay_ms"] / 1000.0)
                self.wfile.write(base64.b64decode(e))
                self.wfile.flush()
            self.close_connection = True
            return
        payload = base64.b64decode(route.get("body", ""))
        headers = route.get("headers") or {}
        for k, v in headers.items():
            self.send_header(k, v)
        if not any(k.lower() == "content-length" for k in headers):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
