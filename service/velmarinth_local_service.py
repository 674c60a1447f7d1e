#!/usr/bin/env python3
"""Velmarinth's local account service.

A small web service on the loopback interface that answers the program's
account operations (create account, sign in, refresh, sign out, profile and
token balance, password reset, session sync, device link, analytics) so the
program can be used on a machine without the online service. It is a
separate program: the receiver reaches it only over HTTP, through the
VELMARINTH_BACKEND_URL override, exactly as it reaches the online service.

Only Python's standard library. Data lives in one SQLite file (WAL) under
$XDG_DATA_HOME/Velmarinth/local-service/ (folder 0700, files 0600):
passwords as scrypt hashes with a per-account salt, tokens as SHA-256 hashes
of 256-bit random values. Nothing secret is ever logged.

AI answers are not made here: the AI endpoints answer with an error event
saying they need the online service.

  velmarinth_local_service.py [--host 127.0.0.1] [--port N] [--data-dir DIR]
                              [--port-file FILE]
  velmarinth_local_service.py --set-password EMAIL   (new password on stdin)
"""

import argparse
import concurrent.futures
import contextlib
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import secrets
import signal
import socket
import sqlite3
import stat
import sys
import threading
import time
import uuid

API = "/api/v1"
MAX_BODY = 1024 * 1024
# What is read and dropped of a body refused for its size, at most, so the
# client reads the refusal (see discard_body).
DISCARD_MAX = 8 * 1024 * 1024
DISCARD_SECONDS = 3.0
DISCARD_IDLE = 0.25
ACCESS_LIFETIME = 900            # seconds; the client's default lifetime
REFRESH_LIFETIME = 30 * 86400
PORTAL_LIFETIME = 60
MONTHLY_LIMIT = 500
MIN_PASSWORD = 8                 # what the program's own form asks for
MAX_PASSWORD = 1024
# scrypt with 16 MiB per hash: strong, but each hash holds that memory, so
# only a few run at once whatever the number of requests in flight.
SCRYPT_N, SCRYPT_R, SCRYPT_P = 1 << 14, 8, 1
HASHES_AT_ONCE = max(2, min(4, os.cpu_count() or 2))
# Requests served at once; more wait in the listen backlog, which bounds
# threads and memory under a flood of connections.
HANDLERS_AT_ONCE = 64
# A client that stops sending mid-request loses its connection after this.
SOCKET_TIMEOUT = 10.0
AI_STREAMS = {"/ai/analyse", "/ai/ask", "/ai/smart-extract", "/ai/edit_command", "/ai/polish-script"}
AI_OFFLINE = "AI answers need the online service."
NO_OAUTH = "The local service has no OAuth providers: sign in with your e-mail and password."


def log(message):
    sys.stderr.write("local-service: %s\n" % message)
    sys.stderr.flush()


class Refusal(Exception):
    """An answer other than success: HTTP status and the "detail" text."""

    def __init__(self, status, detail, headers=None):
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.headers = headers or {}


def field_error(field, message):
    return Refusal(422, [{"loc": ["body", field], "msg": message, "type": "value_error"}])


def now():
    return int(time.time())


def token_hash(token):
    # Tokens are 256-bit random values, so one SHA-256 is enough to make a
    # stolen database useless for signing in.
    return hashlib.sha256(token.encode("utf-8")).digest()


def month_key(at=None):
    return time.strftime("%Y-%m", time.gmtime(at if at is not None else time.time()))


# --------------------------------------------------------------------------
# Storage

SCHEMA = """
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE COLLATE NOCASE,
    display_name TEXT NOT NULL,
    pw_hash BLOB NOT NULL,
    pw_salt BLOB NOT NULL,
    pw_params TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    monthly_remaining INTEGER NOT NULL,
    monthly_token_limit INTEGER NOT NULL,
    bonus_tokens INTEGER NOT NULL DEFAULT 0,
    balance_month TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
    hash BLOB PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('access', 'refresh', 'portal')),
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_expiry ON tokens(expires_at);
CREATE TABLE IF NOT EXISTS session_sync (
    user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    body TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS device_links (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    platform TEXT NOT NULL,
    linked_at INTEGER NOT NULL,
    PRIMARY KEY (user_id, device_id)
);
CREATE TABLE IF NOT EXISTS ai_reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    body TEXT NOT NULL,
    received_at INTEGER NOT NULL
);
"""


def private_dir(path):
    """Creates the folder 0700 (parents as the user's umask has them) and
    refuses one that is a link or belongs to someone else."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode) or not stat.S_ISDIR(st.st_mode):
        raise SystemExit("local-service: %s is not a plain folder" % path)
    if st.st_uid != os.getuid():
        raise SystemExit("local-service: %s belongs to another user" % path)
    if stat.S_IMODE(st.st_mode) != 0o700:
        os.chmod(path, 0o700)


class Store:
    """The SQLite file. One connection shared by every handler thread under
    one lock: each operation is a few small statements, and the slow part of
    a request (scrypt) runs outside the lock."""

    def __init__(self, folder):
        private_dir(folder)
        self.path = os.path.join(folder, "accounts.sqlite3")
        # The database and its WAL and shared-memory files are the user's only.
        os.umask(0o077)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        os.fchmod(fd, 0o600)
        os.close(fd)
        self.lock = threading.Lock()
        self.db = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        # Every completed operation survives the process being killed; FULL
        # also keeps it across a power cut.
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("PRAGMA foreign_keys=ON")
        self.db.execute("PRAGMA busy_timeout=5000")
        self.db.executescript(SCHEMA)
        for suffix in ("-wal", "-shm"):
            with contextlib.suppress(FileNotFoundError):
                os.chmod(self.path + suffix, 0o600)

    @contextlib.contextmanager
    def transaction(self):
        with self.lock:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                yield self.db
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
            self.db.execute("COMMIT")

    def close(self):
        with self.lock:
            self.db.close()


# --------------------------------------------------------------------------
# Passwords and tokens

# Hashes run on a few threads of their own: the C library keeps freed
# memory in the allocating thread's arena, so hashing on every handler
# thread would leave 16 MiB behind in each of them.
_hashers = concurrent.futures.ThreadPoolExecutor(HASHES_AT_ONCE, thread_name_prefix="scrypt")


def _scrypt(password, salt, n, r, p):
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, n=n, r=r, p=p,
                          maxmem=256 * r * n + (1 << 20), dklen=32)


def hash_password(password, salt, params):
    n, r, p = (int(x) for x in params.split(","))
    return _hashers.submit(_scrypt, password, salt, n, r, p).result()


DEFAULT_PARAMS = "%d,%d,%d" % (SCRYPT_N, SCRYPT_R, SCRYPT_P)
# Compared against when the e-mail is unknown, so a wrong address costs the
# same time as a wrong password.
_DUMMY_SALT = secrets.token_bytes(16)


def issue_tokens(db, user_id):
    access = secrets.token_urlsafe(32)
    refresh = secrets.token_urlsafe(32)
    at = now()
    db.execute("DELETE FROM tokens WHERE expires_at <= ?", (at,))
    db.execute("INSERT INTO tokens VALUES (?, ?, 'access', ?)", (token_hash(access), user_id, at + ACCESS_LIFETIME))
    db.execute("INSERT INTO tokens VALUES (?, ?, 'refresh', ?)", (token_hash(refresh), user_id, at + REFRESH_LIFETIME))
    return {"access_token": access, "refresh_token": refresh, "expires_in": ACCESS_LIFETIME, "token_type": "bearer"}


def profile_of(db, user_id):
    row = db.execute("SELECT id, email, display_name, monthly_remaining, monthly_token_limit, bonus_tokens,"
                     " balance_month FROM users WHERE id = ?", (user_id,)).fetchone()
    if row is None:
        raise Refusal(401, "Not authenticated")
    uid, email, name, monthly, limit, bonus, month = row
    if month != month_key():
        # A new month: the monthly allowance starts again.
        monthly = limit
        db.execute("UPDATE users SET monthly_remaining = ?, balance_month = ? WHERE id = ?", (monthly, month_key(), uid))
    return {"user_id": uid, "email": email, "display_name": name, "tokens_remaining": monthly + bonus,
            "monthly_remaining": monthly, "bonus_tokens": bonus, "monthly_token_limit": limit}


# --------------------------------------------------------------------------
# Operations. Each takes (service, handler, body) and returns (status, reply).

def text_field(body, name, required=True, limit=1024):
    value = body.get(name)
    if value is None or value == "":
        if required:
            raise field_error(name, "field required")
        return ""
    if not isinstance(value, str):
        raise field_error(name, "must be a string")
    if len(value) > limit:
        raise field_error(name, "is too long")
    return value


def email_field(body):
    email = text_field(body, "email", limit=254).strip()
    local, at, domain = email.partition("@")
    if not at or not local or not domain or any(c.isspace() for c in email):
        raise field_error("email", "value is not a valid email address")
    return email


def op_register(service, handler, body):
    email = email_field(body)
    password = text_field(body, "password", limit=MAX_PASSWORD)
    if len(password) < MIN_PASSWORD:
        raise field_error("password", "must be at least %d characters" % MIN_PASSWORD)
    name = text_field(body, "display_name", required=False, limit=200).strip() or email.partition("@")[0]
    salt = secrets.token_bytes(16)
    digest = hash_password(password, salt, DEFAULT_PARAMS)
    user_id = "u_" + uuid.uuid4().hex
    with service.store.transaction() as db:
        try:
            db.execute("INSERT INTO users VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
                       (user_id, email, name, digest, salt, DEFAULT_PARAMS, now(), MONTHLY_LIMIT, MONTHLY_LIMIT,
                        month_key()))
        except sqlite3.IntegrityError:
            raise Refusal(409, "Email already registered")
        tokens = issue_tokens(db, user_id)
        user = profile_of(db, user_id)
    log("account created (%s)" % user_id)
    return 201, dict(tokens, user=user)


def op_login(service, handler, body):
    email = text_field(body, "email", limit=254).strip()
    password = text_field(body, "password", limit=MAX_PASSWORD)
    with service.store.lock:
        row = service.store.db.execute("SELECT id, pw_hash, pw_salt, pw_params FROM users WHERE email = ?",
                                       (email,)).fetchone()
    if row is None:
        hash_password(password, _DUMMY_SALT, DEFAULT_PARAMS)
        raise Refusal(401, "Invalid email or password")
    user_id, stored, salt, params = row
    if not hmac.compare_digest(hash_password(password, salt, params), stored):
        raise Refusal(401, "Invalid email or password")
    with service.store.transaction() as db:
        tokens = issue_tokens(db, user_id)
        user = profile_of(db, user_id)
    return 200, dict(tokens, user=user)


def op_refresh(service, handler, body):
    refresh = text_field(body, "refresh_token", limit=512)
    with service.store.transaction() as db:
        row = db.execute("SELECT user_id, expires_at FROM tokens WHERE hash = ? AND kind = 'refresh'",
                         (token_hash(refresh),)).fetchone()
        if row is None or row[1] <= now():
            raise Refusal(401, "Invalid or expired refresh token")
        # Rotation: the refresh token is spent, a new pair replaces it.
        db.execute("DELETE FROM tokens WHERE hash = ?", (token_hash(refresh),))
        return 200, issue_tokens(db, row[0])


def bearer_user(service, handler, kind="access"):
    header = handler.headers.get("Authorization", "")
    if not header.startswith("Bearer ") or len(header) > 600:
        raise Refusal(401, "Not authenticated", {"WWW-Authenticate": "Bearer"})
    with service.store.lock:
        row = service.store.db.execute("SELECT user_id, expires_at FROM tokens WHERE hash = ? AND kind = ?",
                                       (token_hash(header[7:]), kind)).fetchone()
    if row is None:
        raise Refusal(401, "Not authenticated", {"WWW-Authenticate": "Bearer"})
    if row[1] <= now():
        raise Refusal(401, "Token expired", {"WWW-Authenticate": "Bearer"})
    return row[0]


def op_logout(service, handler, body):
    user_id = bearer_user(service, handler)
    refresh = text_field(body, "refresh_token", required=False, limit=512)
    access = handler.headers.get("Authorization", "")[7:]
    with service.store.transaction() as db:
        db.execute("DELETE FROM tokens WHERE hash = ? AND user_id = ?", (token_hash(access), user_id))
        if refresh:
            db.execute("DELETE FROM tokens WHERE hash = ? AND user_id = ?", (token_hash(refresh), user_id))
    return 200, {"ok": True}


def op_password_reset(service, handler, body):
    email_field(body)
    # The same answer for every address, so it does not tell who has an
    # account; no mail leaves the machine.
    log("a password reset was asked; no mail is sent by the local service"
        " (set a new one with --set-password)")
    return 200, {"message": "If the address is registered, a reset link is on its way."}


def op_me(service, handler, body):
    user_id = bearer_user(service, handler)
    with service.store.transaction() as db:
        return 200, profile_of(db, user_id)


def op_portal_token(service, handler, body):
    user_id = bearer_user(service, handler)
    portal = secrets.token_urlsafe(32)
    with service.store.transaction() as db:
        db.execute("INSERT INTO tokens VALUES (?, ?, 'portal', ?)", (token_hash(portal), user_id, now() + PORTAL_LIFETIME))
    return 200, {"portal_token": portal, "expires_in": PORTAL_LIFETIME}


def op_sync(service, handler, body):
    user_id = bearer_user(service, handler)
    with service.store.transaction() as db:
        db.execute("INSERT OR REPLACE INTO session_sync VALUES (?, ?, ?)",
                   (user_id, json.dumps(body, separators=(",", ":")), now()))
    return 200, {"ok": True}


def op_link_device(service, handler, body):
    user_id = bearer_user(service, handler)
    device = text_field(body, "device_id", limit=200)
    platform = text_field(body, "platform", required=False, limit=50)
    with service.store.transaction() as db:
        db.execute("INSERT OR REPLACE INTO device_links VALUES (?, ?, ?, ?)", (user_id, device, platform, now()))
    return 200, {"ok": True}


def op_analytics(service, handler, body):
    # Anonymous, as the program sends it. The local service keeps no usage
    # data: the batch is checked and counted, then dropped.
    text_field(body, "device_id", limit=200)
    events = body.get("events")
    if not isinstance(events, list):
        raise field_error("events", "must be a list")
    return 200, {"accepted": len(events)}


def op_undo_refund(service, handler, body):
    user_id = bearer_user(service, handler)
    text_field(body, "usage_id", required=False, limit=200)
    # No AI answer is ever charged here, so there is nothing to give back.
    with service.store.transaction() as db:
        profile = profile_of(db, user_id)
    return 200, {"refunded": False, "tokens_remaining": profile["tokens_remaining"]}


def op_report(service, handler, body):
    user_id = bearer_user(service, handler)
    with service.store.transaction() as db:
        cur = db.execute("INSERT INTO ai_reports (user_id, body, received_at) VALUES (?, ?, ?)",
                         (user_id, json.dumps(body, separators=(",", ":")), now()))
    return 201, {"id": "rep_%d" % cur.lastrowid}


def op_oauth(service, handler, body):
    raise Refusal(501, NO_OAUTH)


ROUTES = {
    ("POST", "/auth/register"): op_register,
    ("POST", "/auth/login"): op_login,
    ("POST", "/auth/refresh"): op_refresh,
    ("POST", "/auth/logout"): op_logout,
    ("POST", "/auth/password-reset"): op_password_reset,
    ("GET", "/auth/me"): op_me,
    ("POST", "/auth/portal-token"): op_portal_token,
    ("POST", "/sessions/sync"): op_sync,
    ("POST", "/analytics/link-device"): op_link_device,
    ("POST", "/analytics/events"): op_analytics,
    ("POST", "/ai/edit_command/undo_refund"): op_undo_refund,
    ("POST", "/ai/report"): op_report,
}

ACCOUNT_PAGE = ("<!doctype html><meta charset=utf-8><title>Velmarinth account</title>"
                "<p>This is Velmarinth's local account service. Accounts on it are managed from the program;"
                " a forgotten password is set again with <code>velmarinth_local_service.py --set-password</code>.</p>")


# --------------------------------------------------------------------------
# HTTP

class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "VelmarinthLocalService/1"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    timeout = SOCKET_TIMEOUT

    def log_message(self, fmt, *args):
        # The default log names the full request line; the path without its
        # query is enough, and a query could carry a secret.
        pass

    def log_request(self, code="-", size="-"):
        path = getattr(self, "path", "") or ""
        path = path.split("?", 1)[0].split("#", 1)[0][:200]
        # Whatever a client put in the path stays on one printable line.
        path = "".join(c if c.isprintable() and c != "\\" else "\\x%02x" % (ord(c) & 0xFF) for c in path)
        log("%s %s %s" % (str(getattr(self, "command", "-"))[:16], path, code))

    def send_json(self, status, reply, headers=None):
        data = json.dumps(reply, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def refuse(self, status, detail, close=False, headers=None):
        if close:
            self.close_connection = True
            headers = dict(headers or {}, Connection="close")
        self.send_json(status, {"detail": detail}, headers)

    def host_is_ours(self):
        # A web page elsewhere could point a name it controls at 127.0.0.1
        # (DNS rebinding) and drive this service from the user's browser:
        # only requests addressed to the loopback address by number or as
        # "localhost" are served, and a page of another origin is refused.
        port = self.server.server_address[1]
        allowed = {"127.0.0.1:%d" % port, "localhost:%d" % port, "127.0.0.1", "localhost"}
        if self.headers.get("Host", "").lower() not in allowed:
            return False
        origin = self.headers.get("Origin")
        if origin is not None and origin.lower() not in {"http://127.0.0.1:%d" % port, "http://localhost:%d" % port}:
            return False
        return True

    def read_body(self):
        """The request body as a JSON object ({} when there is none), or a
        Refusal. Bodies are bounded and must say they are JSON."""
        if self.headers.get("Transfer-Encoding"):
            raise Refusal(411, "A Content-Length is required", {"Connection": "close"})
        raw_length = self.headers.get("Content-Length")
        if raw_length is None:
            length = 0
        else:
            try:
                length = int(raw_length)
            except ValueError:
                raise Refusal(400, "Bad Content-Length", {"Connection": "close"})
            if length < 0:
                raise Refusal(400, "Bad Content-Length", {"Connection": "close"})
        if length > MAX_BODY:
            self.discard_body(length)
            raise Refusal(413, "Request body too large (at most 1 MB)", {"Connection": "close"})
        if length == 0:
            return {}
        ctype = self.headers.get("Content-Type", "").split(";", 1)[0].strip().lower()
        if ctype != "application/json":
            # Also keeps a browser's simple cross-site form posts out.
            raise Refusal(415, "Content-Type must be application/json", {"Connection": "close"})
        data = b""
        try:
            while len(data) < length:
                chunk = self.rfile.read(length - len(data))
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, OSError):
            pass
        if len(data) < length:
            raise Refusal(400, "Request body ended early", {"Connection": "close"})
        try:
            body = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            raise Refusal(422, [{"loc": ["body"], "msg": "Invalid JSON body", "type": "value_error.jsondecode"}])
        if not isinstance(body, dict):
            raise Refusal(422, [{"loc": ["body"], "msg": "must be a JSON object", "type": "type_error"}])
        return body

    def discard_body(self, length):
        """Reads and drops what the client is still sending of a refused body
        (a bounded amount, while it keeps coming). Closing a socket with
        unread data makes the kernel reset the connection, and a client still
        writing its body would see the reset, not the answer."""
        left = min(length, DISCARD_MAX)
        deadline = time.monotonic() + DISCARD_SECONDS
        sock = self.connection
        old_timeout = sock.gettimeout()
        try:
            sock.settimeout(DISCARD_IDLE)
            while left > 0 and time.monotonic() < deadline:
                chunk = self.rfile.read1(min(left, 65536))
                if not chunk:
                    break
                left -= len(chunk)
        except (socket.timeout, OSError):
            pass
        finally:
            with contextlib.suppress(OSError):
                sock.settimeout(old_timeout)

    def handle_any(self):
        try:
            if not self.host_is_ours():
                self.refuse(403, "Requests must be addressed to the loopback interface", close=True)
                return
            path = self.path.split("?", 1)[0]
            if self.command == "GET" and path == "/account":
                data = ACCOUNT_PAGE.encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Content-Security-Policy", "default-src 'none'")
                self.end_headers()
                self.wfile.write(data)
                return
            if not path.startswith(API + "/"):
                self.refuse(404, "Not Found")
                return
            op_path = path[len(API):]
            if self.command in ("POST", "PUT", "PATCH", "DELETE"):
                body = self.read_body()
            else:
                body = {}
                if self.headers.get("Content-Length", "0") not in ("", "0") or self.headers.get("Transfer-Encoding"):
                    # An unread body would be taken for the next request.
                    self.close_connection = True
            if self.command == "POST" and op_path in AI_STREAMS:
                bearer_user(self.server.service, self)
                self.answer_ai_offline()
                return
            if op_path.startswith("/auth/oauth/"):
                if self.command == "POST":
                    op_oauth(self.server.service, self, body)
                self.refuse(501, NO_OAUTH)
                return
            op = ROUTES.get((self.command, op_path))
            if op is None:
                if any(p == op_path for (_, p) in ROUTES) or op_path in AI_STREAMS:
                    self.refuse(405, "Method Not Allowed")
                else:
                    self.refuse(404, "Not Found")
                return
            status, reply = op(self.server.service, self, body)
            self.send_json(status, reply)
        except Refusal as r:
            self.refuse(r.status, r.detail, close=r.headers.get("Connection") == "close",
                        headers={k: v for k, v in r.headers.items() if k != "Connection"})
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True
        except Exception as e:  # a fault of ours: answered, logged without the request's data
            log("internal error: %s" % type(e).__name__)
            with contextlib.suppress(OSError):
                self.refuse(500, "Internal error", close=True)

    def answer_ai_offline(self):
        event = json.dumps({"type": "error", "code": 503, "message": AI_OFFLINE})
        data = ("data: %s\n\n" % event).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    def do_HEAD(self):
        self.refuse(405, "Method Not Allowed")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True

    def __init__(self, address, service):
        self.service = service
        self.slots = threading.BoundedSemaphore(HANDLERS_AT_ONCE)
        super().__init__(address, Handler)

    def process_request(self, request, client_address):
        # Waiting here leaves further connections in the listen backlog.
        self.slots.acquire()
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()


class Service:
    def __init__(self, data_dir):
        self.store = Store(data_dir)


def loopback_address(host):
    """The IPv4 loopback address to bind, or SystemExit for anything else."""
    if host == "localhost":
        return "127.0.0.1"
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        address = None
    if address is None or address.version != 4 or not address.is_loopback:
        raise SystemExit("local-service: refusing to listen on %r: only the loopback address 127.0.0.1 is served"
                         % host)
    return str(address)


def default_data_dir():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "Velmarinth", "local-service")


def write_port_file(path, port):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def set_password(data_dir, email):
    password = sys.stdin.readline().rstrip("\n")
    if len(password) < MIN_PASSWORD:
        raise SystemExit("local-service: the password must be at least %d characters" % MIN_PASSWORD)
    store = Store(data_dir)
    salt = secrets.token_bytes(16)
    digest = hash_password(password, salt, DEFAULT_PARAMS)
    with store.transaction() as db:
        cur = db.execute("UPDATE users SET pw_hash = ?, pw_salt = ?, pw_params = ? WHERE email = ?",
                         (digest, salt, DEFAULT_PARAMS, email))
        if cur.rowcount != 1:
            raise SystemExit("local-service: no account with that address")
        # Every earlier sign-in ends with the old password.
        db.execute("DELETE FROM tokens WHERE user_id = (SELECT id FROM users WHERE email = ?)", (email,))
    store.close()
    log("password set; earlier sign-ins ended")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Velmarinth's local account service (loopback only).")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (only 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port; 0 lets the system choose")
    parser.add_argument("--data-dir", default=None, help="folder of the database (default: %s)" % default_data_dir())
    parser.add_argument("--port-file", default=None, help="write the port here once listening")
    parser.add_argument("--set-password", metavar="EMAIL", default=None,
                        help="set an account's password, read from the first line of stdin, and exit")
    args = parser.parse_args(argv)
    data_dir = args.data_dir or default_data_dir()
    if args.set_password is not None:
        set_password(data_dir, args.set_password)
        return 0
    host = loopback_address(args.host)
    if not 0 <= args.port <= 65535:
        raise SystemExit("local-service: port out of range")
    service = Service(data_dir)
    server = Server((host, args.port), service)
    port = server.server_address[1]

    def stop(signum, frame):
        # shutdown() waits for serve_forever, which runs on this thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.port_file:
        write_port_file(args.port_file, port)
    log("listening on http://%s:%d (data in %s)" % (host, port, data_dir))
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        service.store.close()
        log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
