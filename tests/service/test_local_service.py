#!/usr/bin/env python3
"""The local account service as its clients see it: every operation over
HTTP with urllib (the program's request shapes), its refusals, its data at
rest, its robustness against garbage, load and a kill -9, and the wrapper
that starts and stops it beside the program."""

import concurrent.futures
import contextlib
import json
import os
import random
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.error
import urllib.request

SOURCE = os.environ.get("VELMARINTH_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE = os.path.join(SOURCE, "service", "velmarinth_local_service.py")
WRAPPER = os.path.join(SOURCE, "scripts", "with-local-service.sh")
PASSWORD = "correct horse battery"


def wait_for(predicate, timeout=60.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


class ServiceProcess:
    def __init__(self, data_dir, extra=()):
        self.data_dir = data_dir
        self.port_file = os.path.join(os.path.dirname(data_dir), "port-%d" % random.getrandbits(32))
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, SERVICE, "--data-dir", data_dir, "--port-file", self.port_file,
                                      *extra], stdout=subprocess.DEVNULL, stderr=self.stderr)
        wait_for(lambda: os.path.exists(self.port_file) or self.proc.poll() is not None, what="the service to listen")
        if self.proc.poll() is not None:
            raise AssertionError("the service did not start: " + self.log())
        with open(self.port_file) as f:
            self.port = int(f.read())
        self.base = "http://127.0.0.1:%d" % self.port

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


class Reply:
    def __init__(self, status, body, headers):
        self.status = status
        self.raw = body
        self.headers = headers
        try:
            self.json = json.loads(body.decode("utf-8"))
        except ValueError:
            self.json = None

    @property
    def detail(self):
        return (self.json or {}).get("detail")


def call(base, method, path, body=None, token=None, raw=None, headers=None, prefix="/api/v1"):
    """One request the way the program's REST client makes it."""
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    request = urllib.request.Request(base + prefix + path, data=data, method=method)
    request.add_header("Content-Type", "application/json")
    request.add_header("Accept", "application/json")
    if token is not None:
        request.add_header("Authorization", "Bearer " + token)
    for key, value in (headers or {}).items():
        request.add_header(key, value)
    try:
        with urllib.request.urlopen(request, timeout=120) as reply:
            return Reply(reply.status, reply.read(), reply.headers)
    except urllib.error.HTTPError as e:
        return Reply(e.code, e.read(), e.headers)


def read_to_end(sock):
    """Everything the peer sends until it closes (what came before a reset,
    too)."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def raw_exchange(port, payload, half_close=True):
    """Sends raw bytes on a connection of their own and returns all that
    comes back; half_close says that nothing more will be sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        try:
            s.sendall(payload)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except (ConnectionResetError, BrokenPipeError):
            pass
        return read_to_end(s)


class ServiceTest(unittest.TestCase):
    # Further command-line arguments of the service a test class starts.
    service_args = ()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data_dir = os.path.join(self.tmp.name, "data", "Velmarinth", "local-service")
        # The sign-in throttle's clock: tests move it instead of waiting.
        self.clock_file = os.path.join(self.tmp.name, "clock")
        self.clock = 0.0
        self.prepare_data()
        self.service = ServiceProcess(self.data_dir, ("--clock-file", self.clock_file) + tuple(self.service_args))
        self.base = self.service.base

    def prepare_data(self):
        """Runs before the service starts (a fixture file to open)."""

    def advance(self, seconds):
        self.clock += seconds
        with open(self.clock_file + ".tmp", "w") as f:
            f.write("%f" % self.clock)
        os.replace(self.clock_file + ".tmp", self.clock_file)

    def tearDown(self):
        self.service.stop()
        self.tmp.cleanup()

    def call(self, *args, **kwargs):
        return call(self.base, *args, **kwargs)

    def register(self, email="ada@example.org", password=PASSWORD, name="Ada"):
        reply = self.call("POST", "/auth/register", {"email": email, "password": password, "display_name": name})
        self.assertEqual(reply.status, 201, reply.raw)
        return reply.json

    def expire_all(self, kind):
        db = sqlite3.connect(os.path.join(self.data_dir, "accounts.sqlite3"))
        db.execute("UPDATE tokens SET expires_at = 1 WHERE kind = ?", (kind,))
        db.commit()
        db.close()


class OperationTable(ServiceTest):
    """Every operation × good, bad password, unknown token, expired token,
    malformed body and oversized body."""

    def operations(self):
        # name: (method, path, bearer?, good body maker, good status, check of a good reply)
        def profile_ok(t, r):
            t.assertEqual(r.json["email"], "ada@example.org")
            t.assertEqual(r.json["monthly_token_limit"], 500)
            t.assertEqual(r.json["tokens_remaining"], 500)

        def tokens_ok(t, r):
            t.assertEqual(r.json["expires_in"], 900)
            t.assertGreaterEqual(len(r.json["access_token"]), 43)   # 256 bits, base64url
            t.assertGreaterEqual(len(r.json["refresh_token"]), 43)

        def sse_error(t, r):
            t.assertEqual(r.headers.get("Content-Type"), "text/event-stream")
            lines = [l for l in r.raw.decode().splitlines() if l.startswith("data: ")]
            t.assertEqual(len(lines), 1, r.raw)
            event = json.loads(lines[0][6:])
            t.assertEqual(event["type"], "error")
            t.assertEqual(event["message"], "AI answers need the online service.")

        ai = {p: ("POST", p, True, lambda s: {"question": "why?", "frames": []}, 200, sse_error)
              for p in ("/ai/analyse", "/ai/ask", "/ai/smart-extract", "/ai/edit_command", "/ai/polish-script")}
        return dict({
            "register": ("POST", "/auth/register", False,
                         lambda s: {"email": "new@example.org", "password": PASSWORD, "display_name": "New"}, 201,
                         lambda t, r: (tokens_ok(t, r), t.assertEqual(r.json["user"]["display_name"], "New"))),
            "login": ("POST", "/auth/login", False, lambda s: {"email": "ada@example.org", "password": PASSWORD}, 200,
                      lambda t, r: (tokens_ok(t, r), t.assertEqual(r.json["user"]["email"], "ada@example.org"))),
            "refresh": ("POST", "/auth/refresh", False, lambda s: {"refresh_token": s["refresh_token"]}, 200, tokens_ok),
            "logout": ("POST", "/auth/logout", True, lambda s: {"refresh_token": s["refresh_token"]}, 200, None),
            "password-reset": ("POST", "/auth/password-reset", False, lambda s: {"email": "ada@example.org"}, 200, None),
            "me": ("GET", "/auth/me", True, None, 200, profile_ok),
            "portal-token": ("POST", "/auth/portal-token", True, lambda s: {}, 200,
                             lambda t, r: t.assertGreaterEqual(len(r.json["portal_token"]), 43)),
            "sessions-sync": ("POST", "/sessions/sync", True, lambda s: {"sessions": [{"id": "20260101_120000"}]}, 200,
                              None),
            "link-device": ("POST", "/analytics/link-device", True,
                            lambda s: {"device_id": "dev-1", "platform": "linux"}, 200, None),
            "analytics-events": ("POST", "/analytics/events", False,
                                 lambda s: {"device_id": "dev-1", "events": [{"name": "app_started"}]}, 200,
                                 lambda t, r: t.assertEqual(r.json["accepted"], 1)),
            "undo-refund": ("POST", "/ai/edit_command/undo_refund", True, lambda s: {"usage_id": "use_1"}, 200,
                            lambda t, r: (t.assertFalse(r.json["refunded"]),
                                          t.assertEqual(r.json["tokens_remaining"], 500))),
            "ai-report": ("POST", "/ai/report", True, lambda s: {"output_id": "o1", "reason": "wrong"}, 201, None),
        }, **ai)

    def test_every_operation_and_case(self):
        for name, (method, path, bearer, make_body, good_status, check) in self.operations().items():
            for case in ("good", "bad password", "unknown token", "expired token", "malformed body", "oversized body"):
                with self.subTest(operation=name, case=case):
                    self.run_case(name, method, path, bearer, make_body, good_status, check, case)

    def run_case(self, name, method, path, bearer, make_body, good_status, check, case):
        # A fresh account per case, so one case's sign-out cannot spoil the next.
        db = sqlite3.connect(os.path.join(self.data_dir, "accounts.sqlite3"))
        db.execute("DELETE FROM users")
        db.commit()
        db.close()
        session = self.register()
        body = make_body(session) if make_body else None
        token = session["access_token"] if bearer else None
        if case == "good":
            reply = self.call(method, path, body, token=token)
            self.assertEqual(reply.status, good_status, reply.raw)
            if check:
                check(self, reply)
        elif case == "bad password":
            if name == "login":
                reply = self.call(method, path, dict(body, password="wrong password"))
                self.assertEqual((reply.status, reply.detail), (401, "Invalid email or password"))
                unknown = self.call(method, path, dict(body, email="nobody@example.org"))
                self.assertEqual((unknown.status, unknown.detail), (401, "Invalid email or password"))
            elif name == "register":
                reply = self.call(method, path, dict(body, password="short"))
                self.assertEqual(reply.status, 422)
                self.assertEqual(reply.detail[0]["loc"][-1], "password")
                taken = self.call(method, path, dict(body, email="ADA@example.org"))
                self.assertEqual((taken.status, taken.detail), (409, "Email already registered"))
            else:
                self.skipTest("takes no password")
        elif case in ("unknown token", "expired token"):
            if case == "expired token":
                self.expire_all("refresh" if name == "refresh" else "access")
                stale = session["refresh_token"] if name == "refresh" else session["access_token"]
            else:
                stale = "x" * 43
            if name == "refresh":
                reply = self.call(method, path, {"refresh_token": stale})
            elif bearer:
                reply = self.call(method, path, body, token=stale)
            else:
                self.skipTest("carries no token")
            self.assertEqual(reply.status, 401, reply.raw)
            self.assertIn(reply.detail, ("Not authenticated", "Token expired", "Invalid or expired refresh token"))
            if case == "expired token" and bearer:
                self.assertEqual(reply.detail, "Token expired")
        elif case == "malformed body":
            if method != "POST":
                self.skipTest("takes no body")
            for raw in (b"{not json", b"[1, 2]", b"\xff\xfe", b'"text"'):
                reply = self.call(method, path, raw=raw, token=token)
                # A bearer operation checks the token first only after the
                # body is read; either way the answer is a clean 422.
                self.assertEqual(reply.status, 422, (raw, reply.raw))
                self.assertEqual(reply.detail[0]["loc"][0], "body")
        elif case == "oversized body":
            if method != "POST":
                self.skipTest("takes no body")
            raw = b'{"pad": "' + b"x" * (1024 * 1024) + b'"}'
            reply = self.call(method, path, raw=raw, token=token)
            self.assertEqual((reply.status, reply.detail), (413, "Request body too large (at most 1 MB)"))

    def test_oauth_says_there_are_no_providers(self):
        for provider in ("google", "microsoft", "apple"):
            reply = self.call("POST", "/auth/oauth/" + provider,
                              {"code": "c", "code_verifier": "v", "redirect_uri": "velmarinth://oauth/callback"})
            self.assertEqual(reply.status, 501)
            self.assertIn("no OAuth providers", reply.detail)

    def test_refresh_rotates_and_logout_revokes(self):
        first = self.register()
        second = self.call("POST", "/auth/refresh", {"refresh_token": first["refresh_token"]})
        self.assertEqual(second.status, 200)
        self.assertNotEqual(second.json["refresh_token"], first["refresh_token"])
        # The spent refresh token is refused; the new one works once.
        self.assertEqual(self.call("POST", "/auth/refresh", {"refresh_token": first["refresh_token"]}).status, 401)
        self.assertEqual(self.call("GET", "/auth/me", token=second.json["access_token"]).status, 200)
        out = self.call("POST", "/auth/logout", {"refresh_token": second.json["refresh_token"]},
                        token=second.json["access_token"])
        self.assertEqual(out.status, 200)
        self.assertEqual(self.call("GET", "/auth/me", token=second.json["access_token"]).status, 401)
        self.assertEqual(self.call("POST", "/auth/refresh", {"refresh_token": second.json["refresh_token"]}).status, 401)
        # Signing back in works after signing out.
        back = self.call("POST", "/auth/login", {"email": "ada@example.org", "password": PASSWORD})
        self.assertEqual(back.status, 200)

    def test_sync_and_link_are_kept_per_account(self):
        ada = self.register()
        bob = self.register("bob@example.org", name="Bob")
        self.call("POST", "/sessions/sync", {"sessions": ["a"]}, token=ada["access_token"])
        self.call("POST", "/sessions/sync", {"sessions": ["b1", "b2"]}, token=bob["access_token"])
        self.call("POST", "/analytics/link-device", {"device_id": "d-ada", "platform": "linux"}, token=ada["access_token"])
        db = sqlite3.connect(os.path.join(self.data_dir, "accounts.sqlite3"))
        synced = dict(db.execute("SELECT u.email, s.body FROM session_sync s JOIN users u ON u.id = s.user_id"))
        links = db.execute("SELECT u.email, d.device_id, d.platform FROM device_links d JOIN users u ON u.id = d.user_id"
                           ).fetchall()
        db.close()
        self.assertEqual(json.loads(synced["ada@example.org"]), {"sessions": ["a"]})
        self.assertEqual(json.loads(synced["bob@example.org"]), {"sessions": ["b1", "b2"]})
        self.assertEqual(links, [("ada@example.org", "d-ada", "linux")])


class Safety(ServiceTest):
    def test_no_secret_at_rest_and_private_files(self):
        session = self.register()
        refreshed = self.call("POST", "/auth/refresh", {"refresh_token": session["refresh_token"]}).json
        portal = self.call("POST", "/auth/portal-token", {}, token=refreshed["access_token"]).json["portal_token"]
        self.call("POST", "/auth/password-reset", {"email": "ada@example.org"})
        secrets_sent = [PASSWORD, session["access_token"], session["refresh_token"], refreshed["access_token"],
                        refreshed["refresh_token"], portal]
        # Every file of the database, WAL included, and the log.
        for name in os.listdir(self.data_dir):
            path = os.path.join(self.data_dir, name)
            with open(path, "rb") as f:
                data = f.read()
            for secret in secrets_sent:
                self.assertNotIn(secret.encode(), data, name)
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode) & 0o077, 0, name)
        self.assertEqual(stat.S_IMODE(os.lstat(self.data_dir).st_mode), 0o700)
        log = self.service.log()
        for secret in secrets_sent:
            self.assertNotIn(secret, log)
        self.assertIn("password reset was asked", log)
        # The sqlite3 client on the file sees no clear password or token either.
        dump = subprocess.run(["sqlite3", os.path.join(self.data_dir, "accounts.sqlite3"), ".dump"],
                              capture_output=True, text=True, check=True).stdout
        self.assertIn("ada@example.org", dump)
        for secret in secrets_sent:
            self.assertNotIn(secret, dump)

    def test_forgotten_password_set_again_from_the_command_line(self):
        session = self.register()
        run = subprocess.run([sys.executable, SERVICE, "--data-dir", self.data_dir, "--set-password", "ada@example.org"],
                             input="a brand new password\n", capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("a brand new password", run.stderr)
        login = lambda pw: self.call("POST", "/auth/login", {"email": "ada@example.org", "password": pw}).status
        self.assertEqual(login(PASSWORD), 401)
        self.assertEqual(login("a brand new password"), 200)
        # Sign-ins made with the old password are over.
        self.assertEqual(self.call("GET", "/auth/me", token=session["access_token"]).status, 401)
        self.assertEqual(self.call("POST", "/auth/refresh", {"refresh_token": session["refresh_token"]}).status, 401)
        unknown = subprocess.run([sys.executable, SERVICE, "--data-dir", self.data_dir, "--set-password",
                                  "nobody@example.org"], input="another password\n", capture_output=True, text=True,
                                 timeout=120)
        self.assertNotEqual(unknown.returncode, 0)

    def test_log_lines_stay_printable(self):
        # Raw control bytes in the target are refused by the parser; escaped
        # ones reach the log as the client wrote them, on one line.
        for target in (b"/api/v1/a\x1b[31mred\x07", b"/api/v1/b%1b[31mred%07%ED%A0%80\xff"):
            answer = raw_exchange(self.service.port, b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  b"Connection: close\r\n\r\n", half_close=False)
            self.assertRegex(answer, rb"^HTTP/1\.[01] 40[04] ")
        wait_for(lambda: "/api/v1/b%1b[31mred%07" in self.service.log(), what="the request in the log")
        wait_for(lambda: "- - 400" in self.service.log(), what="the refusal in the log")
        self.assertNotIn("\x1b", self.service.log())
        self.assertNotIn("\x07", self.service.log())

    def test_refuses_foreign_hosts_origins_and_content_types(self):
        session = self.register()
        token = session["access_token"]
        cases = [
            ({"Host": "evil.example:%d" % self.service.port}, 403),
            ({"Host": "127.0.0.1.evil.example"}, 403),
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": "http://127.0.0.1:%d" % self.service.port}, 200),
            ({"Host": "localhost:%d" % self.service.port}, 200),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self.call("GET", "/auth/me", token=token, headers=headers).status, status)
        form = self.call("POST", "/auth/login", raw=b"email=a&password=b",
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(form.status, 415)

    def test_refuses_every_bind_but_loopback(self):
        for host in ("0.0.0.0", "192.0.2.1", "::1", "::", "example.org", "127.0.0.1.example.org"):
            with self.subTest(host=host):
                run = subprocess.run([sys.executable, SERVICE, "--host", host, "--port", "0",
                                      "--data-dir", os.path.join(self.tmp.name, "other")],
                                     capture_output=True, text=True, timeout=60)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("only the loopback address", run.stderr)


class Robustness(ServiceTest):
    def raw_exchange(self, payload):
        return raw_exchange(self.service.port, payload)

    def test_garbage_oversized_and_truncated_requests(self):
        rng = random.Random(55)
        host = b"Host: 127.0.0.1:%d\r\n" % self.service.port

        def payload(i):
            kind = i % 5
            if kind == 0:
                return bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 400)))
            if kind == 1:   # claims a huge body
                return (b"POST /api/v1/auth/login HTTP/1.1\r\n" + host +
                        b"Content-Type: application/json\r\nContent-Length: 999999999\r\n\r\n{")
            if kind == 2:   # body shorter than announced, then the client gives up sending
                return (b"POST /api/v1/auth/register HTTP/1.1\r\n" + host +
                        b"Content-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"email\":")
            if kind == 3:   # JSON of the wrong shape and types
                body = rng.choice([b'{"email": 5, "password": []}', b'{"email": "a@b", "password": null}',
                                   b'{"refresh_token": {"x": 1}}', b"[" * 5000, b'{"a":' * 3000])
                path = rng.choice([b"/api/v1/auth/login", b"/api/v1/auth/register", b"/api/v1/auth/refresh"])
                return (b"POST " + path + b" HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
                        b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            return rng.choice([b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
                               b"POST /api/v1/auth/login HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                               b"GET /api/v1/auth/me HTTP/1.1\r\n" + host + b"Authorization: Bearer \x00\xff\r\n\r\n",
                               b"POST /api/v1/auth/login HTTP/1.1\r\n" + host + b"Content-Length: -5\r\n\r\n",
                               b"\r\n\r\n\r\n"])

        payloads = [payload(i) for i in range(1000)]
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            answers = list(pool.map(self.raw_exchange, payloads))
        for i, (sent, got) in enumerate(zip(payloads, answers)):
            if i % 5 in (1, 3):
                self.assertRegex(got[:13], rb"^HTTP/1\.[01] (413|422) ", sent[:80])
            elif i % 5 == 2:
                self.assertRegex(got[:13], rb"^HTTP/1\.[01] 400 ", sent[:80])
        self.assertIsNone(self.service.proc.poll(), self.service.log()[-2000:])
        self.assertNotIn("internal error", self.service.log())
        self.register()

    def test_a_client_that_stops_sending_does_not_hold_the_service(self):
        # Connections that never finish their request, more than the service
        # serves at once; the service still answers once they time out.
        idle = [socket.create_connection(("127.0.0.1", self.service.port)) for _ in range(80)]
        try:
            for s in idle:
                s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n"
                          b"Content-Type: application/json\r\n\r\n{")
            reply = self.call("POST", "/auth/password-reset", {"email": "ada@example.org"})
            self.assertEqual(reply.status, 200)
        finally:
            for s in idle:
                s.close()

    def test_two_hundred_concurrent_sign_ins(self):
        self.register()
        for i in range(20):
            self.register("user%d@example.org" % i, name="User %d" % i)

        def sign_in(i):
            email = "ada@example.org" if i % 2 else "user%d@example.org" % (i % 20)
            password = PASSWORD if i % 10 else "not the password"
            return i, call(self.base, "POST", "/auth/login", {"email": email, "password": password})

        peak = [0]
        with concurrent.futures.ThreadPoolExecutor(200) as pool:
            futures = [pool.submit(sign_in, i) for i in range(200)]
            while not all(f.done() for f in futures):
                peak[0] = max(peak[0], self.service.rss_kb())
                time.sleep(0.05)
            results = [f.result() for f in futures]
        # Every tenth asks for user0 or user10 with a wrong password, ten
        # times each: five are checked (401), the rest wait (429).
        refused = {}
        for i, reply in results:
            if i % 10:
                self.assertEqual(reply.status, 200, (i, reply.raw))
            else:
                self.assertIn(reply.status, (401, 429), (i, reply.raw))
                refused.setdefault(reply.status, 0)
                refused[reply.status] += 1
        self.assertEqual(refused, {401: 10, 429: 10})
        tokens = {reply.json["access_token"] for i, reply in results if reply.status == 200}
        self.assertEqual(len(tokens), 180)
        # Only a few scrypt hashes (16 MiB each) run at once.
        self.assertLess(peak[0], 400 * 1024, "peak RSS %d kB" % peak[0])

    def test_kill_9_mid_write_keeps_every_completed_account(self):
        created = []
        stop = [False]

        def writer(n):
            i = 0
            while not stop[0]:
                email = "w%d-%d@example.org" % (n, i)
                try:
                    reply = call(self.base, "POST", "/auth/register", {"email": email, "password": PASSWORD})
                except OSError:
                    return
                if reply.status == 201:
                    created.append(email)
                i += 1

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for n in range(8):
                pool.submit(writer, n)
            wait_for(lambda: len(created) >= 40, timeout=240, what="40 accounts")
            self.service.proc.send_signal(signal.SIGKILL)
            self.service.proc.wait()
            stop[0] = True
        db_path = os.path.join(self.data_dir, "accounts.sqlite3")
        db = sqlite3.connect(db_path)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        stored = {row[0] for row in db.execute("SELECT email FROM users")}
        db.close()
        self.assertLessEqual(set(created), stored)
        # The service comes back on the same file and the accounts sign in.
        self.service.stop()
        self.service = ServiceProcess(self.data_dir)
        self.base = self.service.base
        reply = self.call("POST", "/auth/login", {"email": created[-1], "password": PASSWORD})
        self.assertEqual(reply.status, 200)


class Wrapper(unittest.TestCase):
    """scripts/with-local-service.sh: the service beside a program, gone
    when the program ends, and not started when another service is named."""

    PROGRAM = textwrap.dedent("""
        import json, os, sys, time, urllib.request, urllib.error
        out = sys.argv[1]
        info = {"backend": os.environ.get("VELMARINTH_BACKEND_URL", ""),
                "account": os.environ.get("VELMARINTH_ACCOUNT_URL", ""),
                "wrapper": os.getppid()}
        with open("/proc/%d/task/%d/children" % (os.getppid(), os.getppid())) as f:
            info["siblings"] = [int(p) for p in f.read().split() if int(p) != os.getpid()]
        try:
            urllib.request.urlopen(info["backend"] + "/api/v1/auth/me", timeout=30)
        except urllib.error.HTTPError as e:
            info["me"] = e.code
        except Exception as e:
            info["me"] = str(e)
        if sys.argv[2] == "wait":
            # Ready for a signal before saying it started: the test signals
            # as soon as the file is there.
            import signal
            def last_words(signum, frame):
                # What the program does while it shuts down: talk to the service.
                try:
                    urllib.request.urlopen(info["backend"] + "/api/v1/auth/me", timeout=30)
                except urllib.error.HTTPError as e:
                    info["me_at_exit"] = e.code
                except Exception as e:
                    info["me_at_exit"] = str(e)
                with open(out + ".tmp", "w") as f:
                    json.dump(info, f)
                os.rename(out + ".tmp", out)
                sys.exit(130)
            signal.signal(signal.SIGINT, last_words)
            signal.signal(signal.SIGTERM, last_words)
        with open(out + ".tmp", "w") as f:
            json.dump(info, f)
        os.rename(out + ".tmp", out)
        if sys.argv[2] == "wait":
            time.sleep(600)
        sys.exit(int(sys.argv[2]) if sys.argv[2] != "wait" else 0)
    """)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.program = os.path.join(self.tmp.name, "program.py")
        with open(self.program, "w") as f:
            f.write(self.PROGRAM)
        self.out = os.path.join(self.tmp.name, "info.json")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VELMARINTH_")}
        self.env.update(HOME=self.tmp.name, XDG_DATA_HOME=os.path.join(self.tmp.name, "data"),
                        XDG_RUNTIME_DIR=self.tmp.name, VELMARINTH_PYTHON=sys.executable)

        self.started = []

    def tearDown(self):
        # Whatever a failed case left behind ends with it.
        for run in self.started:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)
            run.communicate()
        self.tmp.cleanup()

    def start(self, mode, env=None):
        run = subprocess.Popen([WRAPPER, sys.executable, self.program, self.out, mode], env=env or self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.started.append(run)
        return run

    def info(self):
        with open(self.out) as f:
            return json.load(f)

    def test_starts_serves_and_stops_with_the_program(self):
        run = self.start("7")
        output = run.communicate(timeout=120)[0].decode()
        self.assertEqual(run.returncode, 7, output)
        info = self.info()
        self.assertRegex(info["backend"], r"^http://127\.0\.0\.1:\d+$")
        self.assertEqual(info["account"], info["backend"] + "/account")
        self.assertEqual(info["me"], 401)   # the real service answered
        self.assertEqual(len(info["siblings"]), 1)
        self.assertEqual(sum("local service: accounts are served by" in l for l in output.splitlines()), 1)
        self.assertFalse(alive(info["siblings"][0]), "the service outlived the program")
        self.assertFalse(os.listdir(self.tmp.name) and any(n.startswith("velmarinth-local-service.")
                                                           for n in os.listdir(self.tmp.name)))

    def test_interrupt_and_terminate_stop_program_and_service(self):
        for how in ("Ctrl+C", "TERM"):
            with self.subTest(how=how):
                if os.path.exists(self.out):
                    os.unlink(self.out)
                run = self.start("wait")
                wait_for(lambda: os.path.exists(self.out), what="the program to start")
                info = self.info()
                with open("/proc/%d/task/%d/children" % (run.pid, run.pid)) as f:
                    program = [int(p) for p in f.read().split()]
                if how == "Ctrl+C":
                    os.killpg(run.pid, signal.SIGINT)      # what a terminal does: the whole group
                else:
                    run.send_signal(signal.SIGTERM)        # the wrapper alone
                run.communicate(timeout=120)
                self.assertNotEqual(run.returncode, 0)
                # The service was still there while the program shut down.
                self.assertEqual(self.info().get("me_at_exit"), 401)
                for pid in program + info["siblings"]:
                    wait_for(lambda: not alive(pid), timeout=30, what="pid %d to end" % pid)

    def test_a_signal_right_after_the_start_still_ends_the_program(self):
        # The wrapper signalled the moment the program exists, before the
        # program could say it started: the wrapper must not end alone and
        # leave the program (and the pipe it holds) behind. Several rounds,
        # as the moment moves with the machine's load.
        for round in range(5):
            with self.subTest(round=round):
                run = subprocess.Popen([WRAPPER, sys.executable, "-c", "import time; time.sleep(600)"],
                                       env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       start_new_session=True)
                self.started.append(run)
                end = time.monotonic() + 60
                while len(children(run.pid)) < 2 and run.poll() is None and time.monotonic() < end:
                    time.sleep(0.001)
                kids = children(run.pid)
                self.assertEqual(len(kids), 2, "the wrapper did not start the service and the program")
                run.send_signal(signal.SIGTERM)
                run.communicate(timeout=120)
                self.assertEqual(run.returncode, 143)
                for pid in kids:
                    wait_for(lambda: not alive(pid), timeout=30, what="pid %d to end" % pid)

    def test_not_started_when_another_service_is_named(self):
        named = dict(self.env, VELMARINTH_BACKEND_URL="http://127.0.0.1:9")
        run = self.start("0", named)
        run.communicate(timeout=120)
        self.assertEqual(self.info()["backend"], "http://127.0.0.1:9")
        self.assertEqual(self.info()["siblings"], [])

        settings_dir = os.path.join(self.tmp.name, "data", "Velmarinth", "Velmarinth")
        os.makedirs(settings_dir)
        with open(os.path.join(settings_dir, "settings.json"), "w") as f:
            json.dump({"backend_url": "http://127.0.0.1:9"}, f)
        os.unlink(self.out)
        run = self.start("0")
        output = run.communicate(timeout=120)[0].decode()
        self.assertIn("not started", output)
        self.assertEqual(self.info()["backend"], "")
        self.assertEqual(self.info()["siblings"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
