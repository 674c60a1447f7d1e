#!/usr/bin/env python3
"""The local account service under 50 concurrent clients: a sign-in round
trip (scrypt-checked) and a profile request, p50 and p99, each beside a bare
http.server.ThreadingHTTPServer answering a fixed JSON object over the same
kind of connection, given as ratios. Then a burst: 200 sign-ins at once,
ten to each of 20 accounts, each on a connection of its own, and the time
from their release to the last answer (the scrypt hashes bound it: their
count over the hashing threads times one hash, given beside it as the
floor measured with hashlib in this process).

Each client keeps one HTTP/1.1 connection open, as the program's client
does. The clients are threads of this process, so the bare server's figures
include this process's own overhead; the ratio is the service's cost over
that floor.

  bench_local_service [--service PATH] [--rounds N]
--service runs another version of the service file (e.g. an earlier one
taken with `git show REV:service/velmarinth_local_service.py`) for a
before-and-after comparison."""

import argparse
import concurrent.futures
import hashlib
import http.client
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ.get("VELMARINTH_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE = os.path.join(SOURCE, "service", "velmarinth_local_service.py")
CLIENTS = 50
SIGN_INS_PER_CLIENT = 4
PROFILES_PER_CLIENT = 40
PASSWORD = "benchmark password"
BURST = 200
BURST_ACCOUNTS = 20

BARE = r'''
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        body = b'{"user_id":"u_1","email":"a@example.org","display_name":"A","tokens_remaining":500}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
http.server.ThreadingHTTPServer.request_queue_size = 256   # as the service's
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
'''


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def run_clients(port, make_request, per_client):
    barrier = threading.Barrier(CLIENTS)

    def client(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        times = []
        barrier.wait()
        for _ in range(per_client):
            method, path, body, headers = make_request(i)
            start = time.perf_counter()
            conn.request(method, path, body=body, headers=headers)
            reply = conn.getresponse()
            reply.read()
            times.append(time.perf_counter() - start)
            if reply.status >= 400:
                raise RuntimeError("HTTP %d on %s" % (reply.status, path))
        conn.close()
        return times

    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        return [t for times in pool.map(client, range(CLIENTS)) for t in times]


def burst(port, rounds, close):
    """Seconds from the release of BURST sign-ins to the last answer, one
    figure per round. close: each client closes its connection once
    answered (else it keeps it, as the program's client does, until all
    are answered)."""
    headers = {"Content-Type": "application/json", "Accept": "application/json"}
    if close:
        headers["Connection"] = "close"
    figures = []
    for _ in range(rounds):
        conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=600) for _ in range(BURST)]
        for conn in conns:
            conn.connect()
        barrier = threading.Barrier(BURST + 1)
        statuses = [0] * BURST

        def sign_in(i):
            body = json.dumps({"email": "burst%d@example.org" % (i % BURST_ACCOUNTS), "password": PASSWORD})
            barrier.wait()
            conns[i].request("POST", "/api/v1/auth/login", body=body, headers=headers)
            reply = conns[i].getresponse()
            reply.read()
            statuses[i] = reply.status
            if close:
                conns[i].close()
            return time.perf_counter()

        with concurrent.futures.ThreadPoolExecutor(BURST) as pool:
            futures = [pool.submit(sign_in, i) for i in range(BURST)]
            barrier.wait()
            start = time.perf_counter()
            last = max(f.result() for f in futures)
        for conn in conns:
            conn.close()
        if statuses != [200] * BURST:
            raise RuntimeError("burst answers: %s" % sorted(set(statuses)))
        figures.append(last - start)
    return figures


def one_hash_seconds():
    salt = os.urandom(16)
    start = time.perf_counter()
    for _ in range(5):
        hashlib.scrypt(PASSWORD.encode(), salt=salt, n=1 << 14, r=8, p=1, maxmem=64 << 20, dklen=32)
    return (time.perf_counter() - start) / 5


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", default=SERVICE)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    tmp = tempfile.TemporaryDirectory()
    port_file = os.path.join(tmp.name, "port")
    service = subprocess.Popen([sys.executable, args.service, "--data-dir", os.path.join(tmp.name, "data"),
                                "--port-file", port_file], stderr=subprocess.DEVNULL)
    bare = subprocess.Popen([sys.executable, "-c", BARE], stdout=subprocess.PIPE)
    try:
        bare_port = int(bare.stdout.readline())
        while not os.path.exists(port_file):
            time.sleep(0.05)
        port = int(open(port_file).read())

        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        tokens = []
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        for i in range(CLIENTS):
            body = json.dumps({"email": "b%d@example.org" % i, "password": PASSWORD, "display_name": "B"})
            conn.request("POST", "/api/v1/auth/register", body=body, headers=headers)
            tokens.append(json.loads(conn.getresponse().read())["access_token"])
        for i in range(BURST_ACCOUNTS):
            body = json.dumps({"email": "burst%d@example.org" % i, "password": PASSWORD, "display_name": "B"})
            conn.request("POST", "/api/v1/auth/register", body=body, headers=headers)
            conn.getresponse().read()
        conn.close()

        def sign_in(i):
            return ("POST", "/api/v1/auth/login",
                    json.dumps({"email": "b%d@example.org" % i, "password": PASSWORD}), headers)

        def profile(i):
            return ("GET", "/api/v1/auth/me", None, dict(headers, Authorization="Bearer " + tokens[i]))

        print("local account service, %d concurrent clients (keep-alive); baseline: bare ThreadingHTTPServer, fixed JSON"
              % CLIENTS)
        print("%-10s %10s %10s %10s %10s %8s %8s" % ("request", "p50 ms", "p99 ms", "bare p50", "bare p99",
                                                    "x p50", "x p99"), flush=True)
        for name, make, per in (("sign-in", sign_in, SIGN_INS_PER_CLIENT), ("profile", profile, PROFILES_PER_CLIENT)):
            ours = run_clients(port, make, per)
            base = run_clients(bare_port, make, per)
            o50, o99 = percentile(ours, 50) * 1e3, percentile(ours, 99) * 1e3
            b50, b99 = percentile(base, 50) * 1e3, percentile(base, 99) * 1e3
            print("%-10s %10.2f %10.2f %10.2f %10.2f %8.1f %8.1f" % (name, o50, o99, b50, b99, o50 / b50, o99 / b99))
        hashers = min(4, max(2, os.cpu_count() or 2))
        print("(sign-in checks a scrypt hash, N=2^14 r=8 p=1, at most %s at once)" % hashers)
        for close, how in ((False, "connections kept"), (True, "each closed once answered")):
            figures = burst(port, args.rounds, close)
            floor = one_hash_seconds() * BURST / hashers
            print("%d sign-ins at once (%d accounts, %s), to the last answer: median %.2f s, best %.2f s over %d"
                  " rounds; floor %d hashes / %d threads x one hash = %.2f s"
                  % (BURST, BURST_ACCOUNTS, how, sorted(figures)[len(figures) // 2], min(figures), len(figures),
                     BURST, hashers, floor), flush=True)
    finally:
        for p in (service, bare):
            p.terminate()
            p.wait()
        tmp.cleanup()


if __name__ == "__main__":
    main()
