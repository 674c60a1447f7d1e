#!/usr/bin/env python3
"""The local account service against clients that guess, drip, stall, go
away mid-request or speak something other than HTTP/1.1: password guessing
bounded per address and per client (the throttle's clock moved by the test,
never waited through), a sign-in answered beside a hundred dripping and a
hundred idle connections, deadlines that end the stallers, and every
refusal a status line with a JSON body. Raw sockets and http.client from
this process against the real service; judged by the answers, never by how
long anything took."""

import concurrent.futures
import http.client
import json
import os
import socket
import sqlite3
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_local_service import PASSWORD, ServiceTest, raw_exchange, read_to_end, wait_for  # noqa: E402

WRONG = "not the password"


def parse_answer(data):
    """(status, headers with lower-case names, body, status line) of one
    HTTP answer, or (0, {}, b"", b"") when nothing came."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    if not lines or not lines[0].startswith(b"HTTP/"):
        return 0, {}, b"", lines[0] if lines else b""
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode("latin-1")] = value.strip().decode("latin-1")
    length = int(headers.get("content-length", len(body)))
    return int(lines[0].split()[1]), headers, body[:length], lines[0]


def exchange(port, payload, half_close=True):
    return parse_answer(raw_exchange(port, payload, half_close))


class Client:
    """One keep-alive connection, as the program's client holds one."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def post(self, path, body):
        self.conn.request("POST", "/api/v1" + path, body=json.dumps(body),
                          headers={"Content-Type": "application/json", "Accept": "application/json"})
        reply = self.conn.getresponse()
        data = reply.read()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, json.loads(data)

    def sign_in(self, email, password):
        return self.post("/auth/login", {"email": email, "password": password})

    def close(self):
        self.conn.close()


class Guessing(ServiceTest):
    def setUp(self):
        super().setUp()
        self.register()
        self.register("bob@example.org", name="Bob")
        self.client = Client(self.service.port)

    def tearDown(self):
        self.client.close()
        super().tearDown()

    def test_a_burst_of_wrong_passwords_is_held_to_five_tries(self):
        def guess(n):
            client = Client(self.service.port)
            try:
                return [client.sign_in("ada@example.org", "%s %d-%d" % (WRONG, n, i)) for i in range(40)]
            finally:
                client.close()

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = [a for batch in pool.map(guess, range(8)) for a in batch]
        statuses = [status for status, _, _ in answers]
        self.assertEqual(len(statuses), 320)
        self.assertEqual(statuses.count(401), 5)
        self.assertEqual(statuses.count(429), 315)
        for status, headers, body in answers:
            if status == 429:
                wait = int(headers["retry-after"])
                self.assertTrue(1 <= wait <= 30, wait)
                self.assertRegex(body["detail"], r"^Too many failed sign-in attempts\. Try again in \d+ seconds\.$")
        # Even the right password waits now, for this address only.
        status, headers, body = self.client.sign_in("ada@example.org", PASSWORD)
        self.assertEqual(status, 429)
        self.assertEqual(self.client.sign_in("bob@example.org", PASSWORD)[0], 200)
        # Once the wait is over the right password signs in, and the count
        # starts again.
        self.advance(int(headers["retry-after"]))
        self.assertEqual(self.client.sign_in("ada@example.org", PASSWORD)[0], 200)
        self.assertEqual([self.client.sign_in("ada@example.org", WRONG)[0] for _ in range(6)],
                         [401] * 5 + [429])

    def test_the_wait_grows_and_is_forgotten(self):
        waits = []
        for round in range(4):
            answers = []
            for _ in range(10):   # a bound: a service that never waits fails, not hangs
                status, headers, _ = self.client.sign_in("ada@example.org", WRONG)
                answers.append(status)
                if status == 429:
                    break
            waits.append(int(headers["retry-after"]))
            self.assertEqual(answers, [401] * (5 if round == 0 else 1) + [429], round)
            self.advance(waits[-1])
        self.assertEqual(waits, [30, 60, 120, 240])
        # An hour without a failure: five free tries again.
        self.advance(3600)
        self.assertEqual([self.client.sign_in("ada@example.org", WRONG)[0] for _ in range(6)], [401] * 5 + [429])

    def test_known_and_unknown_addresses_answer_alike(self):
        def run(email):
            out = []
            for _ in range(7):
                status, headers, body = self.client.sign_in(email, WRONG)
                out.append((status, headers.get("retry-after"), body["detail"]))
            return out

        known, unknown = run("ada@example.org"), run("nobody@example.org")
        self.assertEqual(known, unknown)
        self.assertEqual([a[0] for a in known], [401] * 5 + [429] * 2)
        # Spelled otherwise, it is the same address and waits too.
        self.assertEqual(self.client.sign_in("NOBODY@Example.org", PASSWORD)[0], 429)

    def test_one_client_guessing_at_many_addresses_waits(self):
        # Spread thin, one try per address: the client's own count stops it.
        answers = [self.client.sign_in("user%d@example.org" % i, WRONG)[0] for i in range(25)]
        self.assertEqual(answers, [401] * 25)
        status, headers, body = self.client.sign_in("bob@example.org", PASSWORD)
        self.assertEqual(status, 429)
        self.advance(int(headers["retry-after"]))
        self.assertEqual(self.client.sign_in("bob@example.org", PASSWORD)[0], 200)
        # A success does not clear the client's count: one more failure waits.
        self.assertEqual(self.client.sign_in("user99@example.org", WRONG)[0], 401)
        self.assertEqual(self.client.sign_in("bob@example.org", PASSWORD)[0], 429)


class SlowClients(ServiceTest):
    # Deadlines far beyond the test: any staller still connected when the
    # sign-in is answered shows that the sign-in did not wait for it.
    service_args = ("--request-timeout", "3600")

    def test_a_sign_in_is_answered_beside_dripping_and_idle_connections(self):
        self.register()
        stop = threading.Event()
        dripped = [0] * 100
        request = (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   b"X-Padding: " + b"a" * 4000 + b"\r\n\r\n")

        def drip(i, sock):
            # One byte at a time, each resetting any per-read time-out.
            for byte in request:
                if stop.wait(0.05):
                    return
                try:
                    sock.sendall(bytes([byte]))
                except OSError:
                    return
                dripped[i] += 1

        drippers = [socket.create_connection(("127.0.0.1", self.service.port)) for _ in range(100)]
        idle = [socket.create_connection(("127.0.0.1", self.service.port)) for _ in range(100)]
        threads = [threading.Thread(target=drip, args=(i, s), daemon=True) for i, s in enumerate(drippers)]
        for t in threads:
            t.start()
        try:
            wait_for(lambda: min(dripped) >= 3, timeout=120, what="every connection to drip")
            client = Client(self.service.port)
            status, _, body = client.sign_in("ada@example.org", PASSWORD)
            client.close()
            self.assertEqual(status, 200, body)
            # Every staller is still connected and unanswered.
            for s in drippers + idle:
                s.setblocking(False)
                try:
                    self.assertIsNone(s.recv(1))   # not reached: closed or answered
                except BlockingIOError:
                    pass
                finally:
                    s.setblocking(True)
            self.assertLess(max(dripped), len(request))
        finally:
            stop.set()
            for t in threads:
                t.join()
            for s in drippers + idle:
                s.close()


class ConnectionLimit(ServiceTest):
    service_args = ("--max-connections", "20", "--request-timeout", "3600")

    def test_the_connections_that_waited_longest_make_room(self):
        self.register()
        port = self.service.port
        # One began a request and stalled; nineteen more sent nothing.
        stalled = socket.create_connection(("127.0.0.1", port), timeout=120)
        stalled.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        idle = [socket.create_connection(("127.0.0.1", port), timeout=120) for _ in range(19)]
        try:
            # A sign-in on a twenty-first connection: the stalled one, the
            # oldest waiting, makes room (told why when the service had read
            # its bytes by then, else closed without a word).
            client = Client(port)
            self.assertEqual(client.sign_in("ada@example.org", PASSWORD)[0], 200)
            status, _, body, _ = parse_answer(read_to_end(stalled))
            self.assertIn(status, (0, 503), body)
            # Ten more: the ten idle ones that came first are closed without
            # a word, the others stay.
            more = [socket.create_connection(("127.0.0.1", port), timeout=120) for _ in range(10)]
            for s in idle[:10]:
                self.assertEqual(read_to_end(s), b"")
            self.assertEqual(client.sign_in("ada@example.org", PASSWORD)[0], 200)
            for s in idle[10:] + more:
                s.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    s.recv(1)
            client.close()
            for s in more:
                s.close()
        finally:
            stalled.close()
            for s in idle:
                s.close()


class Deadlines(ServiceTest):
    service_args = ("--request-timeout", "2")

    def test_stallers_are_answered_408_and_closed(self):
        port = self.service.port
        # A connection that never sent a byte is closed without an answer.
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            self.assertEqual(read_to_end(s), b"")
        cases = {
            "a head that never ends": b"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            "a body that never comes": (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"em"),
        }
        for name, payload in cases.items():
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                    s.sendall(payload)
                    # No half-close: the client just stops, and keeps listening.
                    status, headers, body, _ = parse_answer(read_to_end(s))
                self.assertEqual(status, 408)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertIn("detail", json.loads(body))

    def test_a_dripping_head_does_not_outlive_its_deadline(self):
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=120) as s:
            stop = threading.Event()

            def drip():
                while not stop.wait(0.1):
                    try:
                        s.sendall(b"a")
                    except OSError:
                        return

            s.sendall(b"GET /api/v1/auth/me HTTP/1.1\r\nX-Slow: ")
            t = threading.Thread(target=drip, daemon=True)
            t.start()
            try:
                status, _, body, _ = parse_answer(read_to_end(s))
            finally:
                stop.set()
                t.join()
        self.assertEqual(status, 408, body)


class KeepAlive(ServiceTest):
    # Longer than any pause between a reply and the next request on a
    # starved machine, which must not end the connection mid-test.
    service_args = ("--request-timeout", "8")

    def test_a_kept_alive_connection_serves_requests_then_ends_when_idle(self):
        self.register()
        client = Client(self.service.port)
        for _ in range(3):
            self.assertEqual(client.sign_in("ada@example.org", PASSWORD)[0], 200)
        # Idle after its answers: closed, with no stray answer on it.
        self.assertEqual(read_to_end(client.conn.sock), b"")
        client.close()


class ClientsThatGoAway(ServiceTest):
    def test_no_traceback_for_a_client_gone_mid_body(self):
        port = self.service.port
        head = (b"POST /api/v1/auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: 400\r\n\r\n{\"email\": \"gone@example.org\", \"pass")
        for i in range(20):
            s = socket.create_connection(("127.0.0.1", port), timeout=120)
            s.sendall(head)
            if i % 2:
                # A reset rather than an orderly close.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        # The service went on, and answered every request that reached it.
        self.register()
        wait_for(lambda: self.service.log().count("POST /api/v1/auth/register 400") == 20, timeout=120,
                 what="every cut request to end")
        log = self.service.log()
        self.assertNotIn("Traceback", log)
        self.assertNotIn("internal error", log)
        self.assertNotIn("Error handling request", log)
        db = sqlite3.connect(os.path.join(self.data_dir, "accounts.sqlite3"))
        self.assertEqual(db.execute("SELECT email FROM users").fetchall(), [("ada@example.org",)])
        db.close()


class Refusals(ServiceTest):
    def test_every_refusal_is_json_on_a_status_line(self):
        host = b"Host: 127.0.0.1:%d\r\n" % self.service.port
        tls_hello = bytes.fromhex("16030100c4010000c00303") + bytes(32) + b"\x00\x00\x02\x13\x01\x01\x00"
        cases = [
            ("unknown method", b"FOO /api/v1/auth/me HTTP/1.1\r\n" + host + b"\r\n", 501),
            ("method never served", b"PROPFIND /api/v1/auth/me HTTP/1.1\r\n" + host + b"\r\n", 501),
            ("method not on the path", b"GET /api/v1/auth/login HTTP/1.1\r\n" + host + b"\r\n", 405),
            ("HTTP/2.0 request line", b"GET /api/v1/auth/me HTTP/2.0\r\n" + host + b"\r\n", 505),
            ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505),
            ("TLS hello", tls_hello, 400),
            ("long request line", b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n" + host + b"\r\n", 414),
            ("long header", b"GET /api/v1/auth/me HTTP/1.1\r\n" + host + b"X-Long: " + b"a" * 70000 + b"\r\n\r\n",
             431),
            ("bad Content-Length", b"POST /api/v1/auth/login HTTP/1.1\r\n" + host + b"Content-Length: -5\r\n\r\n",
             400),
            ("chunked body", b"POST /api/v1/auth/login HTTP/1.1\r\n" + host +
             b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411),
            ("unknown path", b"GET /nothing HTTP/1.1\r\n" + host + b"\r\n", 404),
            ("foreign host", b"GET /api/v1/auth/me HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403),
            ("no token", b"GET /api/v1/auth/me HTTP/1.1\r\n" + host + b"\r\n", 401),
            ("raw control bytes in the target", b"GET /api/v1/\x01 HTTP/1.1\r\n" + host + b"\r\n", 400),
        ]
        for name, payload, expected in cases:
            with self.subTest(name):
                status, headers, body, line = exchange(self.service.port, payload)
                # A status line (aiohttp answers a request in the version
                # it came in, so "HTTP/2.0 505" for the one that asked so).
                self.assertRegex(line, rb"^HTTP/(1\.[01]|2\.0) \d{3} " if expected == 505 else rb"^HTTP/1\.[01] \d{3} ")
                self.assertEqual(status, expected, body)
                self.assertEqual(headers.get("content-type"), "application/json")
                self.assertIsInstance(json.loads(body)["detail"], (str, list))
        head = exchange(self.service.port, b"HEAD /api/v1/auth/me HTTP/1.1\r\n" + host + b"\r\n")
        self.assertEqual(head[0], 405)
        self.assertEqual(head[1]["content-type"], "application/json")
        log = self.service.log()
        self.assertNotIn("Traceback", log)
        self.assertNotIn("internal error", log)
        # Still serving.
        self.register()


if __name__ == "__main__":
    unittest.main(verbosity=2)
