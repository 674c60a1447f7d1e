#!/usr/bin/python3
"""Velmarinth's local account service.

A small web service on the loopback interface that answers the program's
account operations (create account, sign in, refresh, sign out, profile and
token balance, password reset, session sync, device link, analytics) so the
program can be used on a machine without the online service. It is a
separate program: the receiver reaches it only over HTTP, through the
VELMARINTH_BACKEND_URL override, exactly as it reaches the online service.

Python 3 with aiohttp (Debian's python3-aiohttp, hence /usr/bin/python3
above). One event loop serves every connection, so slow or idle clients
cost a little memory each and never a thread or a slot that a sign-in
would wait for; password hashes run on a few threads of their own and the
database on one. Data lives in one SQLite file (WAL) under
$XDG_DATA_HOME/Velmarinth/local-service/ (folder 0700, files 0600):
passwords as scrypt hashes with a per-account salt, tokens as SHA-256 hashes
of 256-bit random values. Nothing secret is ever logged.

E-mail addresses are compared after one normalisation (NFC, case-folded),
kept in the account_keys table beside the accounts; a file written before
that table existed opens as it is and gets its keys on first use. Failed
sign-ins are throttled per address asked for and per client.

AI answers are not made here: the AI endpoints answer with an error event
saying they need the online service.

  velmarinth_local_service.py [--host 127.0.0.1] [--port N] [--data-dir DIR]
                              [--port-file FILE] [--request-timeout S]
                              [--clock-file FILE]
  velmarinth_local_service.py --set-password EMAIL   (new password on stdin)
"""

import argparse
import asyncio
import collections
import concurrent.futures
import contextlib
import hashlib
import hmac
from http import HTTPStatus
import ipaddress
import json
import logging
import math
import os
import resource
import secrets
import signal
import socket
import sqlite3
import stat
import sys
import time
import unicodedata
import uuid

try:
    from aiohttp import http_exceptions, web, web_protocol, web_server
    from aiohttp.http import HttpVersion10, HttpVersion11
except ImportError:  # the service cannot run without it; say what to install
    web = None

API = "/api/v1"
SERVER_NAME = "VelmarinthLocalService/2"
MAX_BODY = 1024 * 1024
# What is read and dropped of a body refused for its size, at most, so the
# client reads the refusal: closing a socket with unread data makes the
# kernel reset the connection, and a client still writing would see the
# reset, not the answer.
DISCARD_SECONDS = 3.0
ACCESS_LIFETIME = 900            # seconds; the client's default lifetime
REFRESH_LIFETIME = 30 * 86400
PORTAL_LIFETIME = 60
MONTHLY_LIMIT = 500
MIN_PASSWORD = 8                 # what the program's own form asks for
MAX_PASSWORD = 1024
MAX_EMAIL = 254                  # the longest address mail can carry
# scrypt with 16 MiB per hash: strong, but each hash holds that memory, so
# only a few run at once whatever the number of requests in flight.
SCRYPT_N, SCRYPT_R, SCRYPT_P = 1 << 14, 8, 1
HASHES_AT_ONCE = max(2, min(4, os.cpu_count() or 2))
# A request's head must arrive within this many seconds of the connection
# opening (or of the previous answer on it), and its body within as many
# again once the head is in. Idle keep-alive connections end after it too.
REQUEST_TIMEOUT = 10.0
# Open connections at most (within the process's file limit). Past it the
# connection that has waited longest for its request is closed, so a flood
# of idle ones cannot keep a real client out.
MAX_CONNECTIONS = 4096
# Guessing: an address asked for may fail this often before it waits; a
# client (its IP address) may fail more often, as it may hold several
# accounts. The wait starts here, doubles with every further failure and
# stops growing at the longest; failures are forgotten after an hour without one.
ACCOUNT_FREE_FAILURES = 5
ADDRESS_FREE_FAILURES = 25
FIRST_WAIT = 30.0
LONGEST_WAIT = 900.0
FORGET_AFTER = 3600.0
THROTTLE_ENTRIES = 10000
AI_STREAMS = {"/ai/analyse", "/ai/ask", "/ai/smart-extract", "/ai/edit_command", "/ai/polish-script"}
AI_OFFLINE = "AI answers need the online service."
NO_OAUTH = "The local service has no OAuth providers: sign in with your e-mail and password."
SERVED_METHODS = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}


def log(message):
    sys.stderr.write("local-service: %s\n" % message)
    sys.stderr.flush()


def printable(text, limit=200):
    """What a client sent, on one printable line of the log."""
    text = str(text)[:limit]
    return "".join(c if c.isprintable() and c != "\\" else "\\x%02x" % (ord(c) & 0xFF) for c in text)


class Refusal(Exception):
    """An answer other than success: HTTP status and the "detail" text."""

    def __init__(self, status, detail, headers=None, close=False):
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.headers = headers or {}
        self.close = close


def field_error(field, message, status=422):
    return Refusal(status, [{"loc": ["body", field], "msg": message, "type": "value_error"}])


def now():
    return int(time.time())


def token_hash(token):
    # Tokens are 256-bit random values, so one SHA-256 is enough to make a
    # stolen database useless for signing in.
    return hashlib.sha256(token.encode("utf-8")).digest()


def month_key(at=None):
    return time.strftime("%Y-%m", time.gmtime(at if at is not None else time.time()))


# --------------------------------------------------------------------------
# Text from clients

def has_surrogate(text):
    # JSON may carry "\ud800" on its own; Python keeps it as a lone
    # surrogate, which no UTF-8 encoder (SQLite's, the hash's) accepts.
    # A pair arrives as one character, so any surrogate left is unpaired.
    return any("\ud800" <= c <= "\udfff" for c in text)


def refuse_surrogates(value, where=("body",)):
    """400 naming the first field (or key) of a request body that holds an
    unpaired surrogate."""
    if isinstance(value, str):
        if has_surrogate(value):
            raise Refusal(400, [{"loc": list(where), "msg": "contains an unpaired surrogate",
                                 "type": "value_error.unicode"}])
    elif isinstance(value, dict):
        for key, item in value.items():
            refuse_surrogates(key, where + ("(key)",))
            refuse_surrogates(item, where + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            refuse_surrogates(item, where + (index,))


def has_control(text):
    return any(unicodedata.category(c) == "Cc" for c in text)


def form_length(text):
    """Length as the program's form counts it (UTF-16 code units, as a
    QString does), so both sides agree on the 8-character minimum."""
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def email_key(email):
    """The form addresses are compared in: NFC, case-folded (which may
    undo the composition, hence NFC again)."""
    return unicodedata.normalize("NFC", unicodedata.normalize("NFC", email).casefold())


def typable(email):
    """Whether an address could come from a client today; older files may
    hold addresses with NUL or control characters that cannot."""
    return not has_control(email) and not has_surrogate(email) and email == email.strip()


def escaped(email):
    """An address written in ASCII with JSON escapes, so that one holding a
    NUL, or two that differ only in composition, can be told apart and
    named on a command line."""
    return json.dumps(email)[1:-1]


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
-- Each account's address in its compared form (email_key). The users
-- table's own NOCASE uniqueness folds ASCII only and stops at a NUL, so
-- the lookups go through this table. Rows of accounts that are gone
-- (removed by another client of the file) are ignored by the joins.
CREATE TABLE IF NOT EXISTS account_keys (
    user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    key TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS account_keys_key ON account_keys(key);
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
    """The SQLite file. Used from one thread at a time: the service's
    database thread, or the command line's only thread. Each operation is a
    few small statements in one transaction."""

    def __init__(self, folder):
        private_dir(folder)
        self.path = os.path.join(folder, "accounts.sqlite3")
        # The database and its WAL and shared-memory files are the user's only.
        os.umask(0o077)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        os.fchmod(fd, 0o600)
        os.close(fd)
        self.db = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        # Every completed operation survives the process being killed; FULL
        # also keeps it across a power cut.
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("PRAGMA foreign_keys=ON")
        self.db.execute("PRAGMA busy_timeout=5000")
        self.db.executescript(SCHEMA)
        with self.transaction() as db:
            fill_account_keys(db)
        for suffix in ("-wal", "-shm"):
            with contextlib.suppress(FileNotFoundError):
                os.chmod(self.path + suffix, 0o600)

    @contextlib.contextmanager
    def transaction(self):
        self.db.execute("BEGIN IMMEDIATE")
        try:
            yield self.db
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        self.db.execute("COMMIT")

    def close(self):
        self.db.close()


def fill_account_keys(db):
    """Keys for accounts that have none: every account of a file written
    before the table existed, and any added by another client of the file."""
    missing = db.execute("SELECT id, email FROM users WHERE NOT EXISTS"
                         " (SELECT 1 FROM account_keys k WHERE k.user_id = users.id)").fetchall()
    for user_id, email in missing:
        db.execute("INSERT OR REPLACE INTO account_keys VALUES (?, ?)", (user_id, email_key(email)))


def accounts_with_key(db, key):
    """(id, hash, salt, params) of every account whose address compares
    equal to the key, oldest first. More than one only in files written
    before addresses were compared this way."""
    fill_account_keys(db)
    return db.execute("SELECT u.id, u.pw_hash, u.pw_salt, u.pw_params FROM account_keys k"
                      " JOIN users u ON u.id = k.user_id WHERE k.key = ? ORDER BY u.created_at, u.rowid",
                      (key,)).fetchall()


# --------------------------------------------------------------------------
# Passwords and tokens

def _scrypt(password, salt, n, r, p):
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, n=n, r=r, p=p,
                          maxmem=256 * r * n + (1 << 20), dklen=32)


def parse_params(params):
    return tuple(int(x) for x in params.split(","))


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
# Guessing

def wait_text(seconds):
    if seconds < 90:
        return "%d seconds" % seconds
    minutes = math.ceil(seconds / 60)
    return "%d minutes" % minutes


class GuessThrottle:
    """Failed sign-ins per key: "account:<compared address>", whether or
    not an account has it, so known and unknown addresses answer alike, and
    "client:<IP address>". A key that has used up its free failures waits
    before its next attempt is even checked: 429 with Retry-After, the wait
    doubling with each further failure. Sign-ins to one address take turns
    (see turn), so a burst in parallel gets no more tries than one after
    another. A success clears its account's failures, never its client's,
    or one's own account would reset the count between guesses at others.

    Event-loop thread only. The clock is a function (seconds, monotonic),
    so tests can move it instead of waiting."""

    class Entry:
        __slots__ = ("failures", "blocked_until", "last_failure")

        def __init__(self):
            self.failures = 0
            self.blocked_until = 0.0
            self.last_failure = 0.0

    def __init__(self, clock):
        self.clock = clock
        self.entries = collections.OrderedDict()
        self.turns = {}     # key -> [lock, holders and waiters]

    @staticmethod
    def free_failures(key):
        return ACCOUNT_FREE_FAILURES if key.startswith("account:") else ADDRESS_FREE_FAILURES

    def delay(self, key, failures):
        over = failures - self.free_failures(key)
        return min(LONGEST_WAIT, FIRST_WAIT * (2 ** min(over, 32)))

    @contextlib.asynccontextmanager
    async def turn(self, account):
        """One sign-in to an address at a time: each sees the failures of
        the ones before it. Different addresses do not wait for each other."""
        slot = self.turns.setdefault(account, [asyncio.Lock(), 0])
        slot[1] += 1
        try:
            async with slot[0]:
                yield
        finally:
            slot[1] -= 1
            if slot[1] == 0:
                del self.turns[account]

    def entry(self, key, at, create=False):
        e = self.entries.get(key)
        if e is not None and e.blocked_until <= at and at - e.last_failure >= FORGET_AFTER:
            del self.entries[key]
            e = None
        if e is None and create:
            e = self.entries[key] = GuessThrottle.Entry()
            # A bounded table: the entries that failed longest ago go first.
            while len(self.entries) > THROTTLE_ENTRIES:
                self.entries.popitem(last=False)
        return e

    def retry_after(self, account, client):
        """Whole seconds to wait before this sign-in may be checked, or 0."""
        at = self.clock()
        wait = 0.0
        for key in (account, client):
            e = self.entry(key, at)
            if e is not None and e.blocked_until > at:
                wait = max(wait, e.blocked_until - at)
        return math.ceil(wait) if wait > 0 else 0

    def failed(self, account, client):
        at = self.clock()
        for key in (account, client):
            e = self.entry(key, at, create=True)
            self.entries.move_to_end(key)
            e.failures += 1
            e.last_failure = at
            if e.failures >= self.free_failures(key):
                wait = self.delay(key, e.failures)
                e.blocked_until = at + wait
                log("sign-ins %s wait %d s after %d failed attempts"
                    % ("to one address" if key == account else "from one client", wait, e.failures))

    def succeeded(self, account):
        self.entries.pop(account, None)


def file_clock(path):
    """The monotonic clock moved forward by the number of seconds written in
    a file (tests move time instead of waiting through a back-off)."""
    def clock():
        try:
            with open(path) as f:
                offset = float(f.read().strip() or 0)
        except (OSError, ValueError):
            offset = 0.0
        return time.monotonic() + offset
    return clock


# --------------------------------------------------------------------------
# Request fields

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


def email_field(body, check_format=True):
    """The address as sent, trimmed and composed (NFC). NUL and control
    characters and over-long values are refused naming the field."""
    value = body.get("email")
    if value is None or value == "":
        raise field_error("email", "field required")
    if not isinstance(value, str):
        raise field_error("email", "must be a string")
    email = unicodedata.normalize("NFC", value.strip(" \t\n\v\f\r"))
    if has_control(email):
        raise field_error("email", "must not contain NUL or control characters", 400)
    if len(email) > MAX_EMAIL:
        raise field_error("email", "is too long (at most %d characters)" % MAX_EMAIL, 400)
    if check_format:
        local, at, domain = email.partition("@")
        if not at or not local or not domain or any(c.isspace() for c in email):
            raise field_error("email", "value is not a valid email address")
    return email


def password_field(body, minimum=True):
    value = body.get("password")
    if value is None or value == "":
        raise field_error("password", "field required")
    if not isinstance(value, str):
        raise field_error("password", "must be a string")
    # scrypt's HMAC pads its key with zeros: with a NUL allowed, passwords
    # differing only in trailing NULs would be one password.
    if "\x00" in value:
        raise field_error("password", "must not contain NUL characters", 400)
    length = form_length(value)
    if length > MAX_PASSWORD:
        raise field_error("password", "is too long")
    if minimum and length < MIN_PASSWORD:
        raise field_error("password", "must be at least %d characters" % MIN_PASSWORD)
    return value


def too_many(wait):
    return Refusal(429, "Too many failed sign-in attempts. Try again in %s." % wait_text(wait),
                   {"Retry-After": str(wait)})


# --------------------------------------------------------------------------
# Operations. Each takes (service, request, body) and returns (status, reply).

async def op_register(service, request, body):
    email = email_field(body)
    password = password_field(body)
    name = text_field(body, "display_name", required=False, limit=200).strip() or email.partition("@")[0]
    salt = secrets.token_bytes(16)
    digest = await service.hash(password, salt, DEFAULT_PARAMS)
    user_id = "u_" + uuid.uuid4().hex
    key = email_key(email)

    def write(db):
        if accounts_with_key(db, key):
            raise Refusal(409, "Email already registered")
        try:
            db.execute("INSERT INTO users VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
                       (user_id, email, name, digest, salt, DEFAULT_PARAMS, now(), MONTHLY_LIMIT, MONTHLY_LIMIT,
                        month_key()))
        except sqlite3.IntegrityError:
            raise Refusal(409, "Email already registered")
        db.execute("DELETE FROM account_keys WHERE key = ? AND user_id NOT IN (SELECT id FROM users)", (key,))
        db.execute("INSERT OR REPLACE INTO account_keys VALUES (?, ?)", (user_id, key))
        return dict(issue_tokens(db, user_id), user=profile_of(db, user_id))

    reply = await service.transaction(write)
    log("account created (%s)" % user_id)
    return 201, reply


async def op_login(service, request, body):
    email = email_field(body, check_format=False)
    password = password_field(body, minimum=False)
    account = "account:" + email_key(email)
    client = "client:" + (request.remote or "-")
    throttle = service.throttle
    async with throttle.turn(account):
        wait = throttle.retry_after(account, client)
        if wait:
            raise too_many(wait)
        candidates = await service.transaction(lambda db: accounts_with_key(db, email_key(email)))
        user_id = None
        if not candidates:
            await service.hash(password, _DUMMY_SALT, DEFAULT_PARAMS)
        for uid, stored, salt, params in candidates:
            if hmac.compare_digest(await service.hash(password, salt, params), stored):
                user_id = uid
                break
        if user_id is None:
            throttle.failed(account, client)
            raise Refusal(401, "Invalid email or password")
        throttle.succeeded(account)

    def write(db):
        return dict(issue_tokens(db, user_id), user=profile_of(db, user_id))

    return 200, await service.transaction(write)


async def op_refresh(service, request, body):
    refresh = text_field(body, "refresh_token", limit=512)

    def write(db):
        row = db.execute("SELECT user_id, expires_at FROM tokens WHERE hash = ? AND kind = 'refresh'",
                         (token_hash(refresh),)).fetchone()
        if row is None or row[1] <= now():
            raise Refusal(401, "Invalid or expired refresh token")
        # Rotation: the refresh token is spent, a new pair replaces it.
        db.execute("DELETE FROM tokens WHERE hash = ?", (token_hash(refresh),))
        return issue_tokens(db, row[0])

    return 200, await service.transaction(write)


def bearer_token(request):
    header = request.headers.get("Authorization", "")
    if not header.startswith("Bearer ") or len(header) > 600:
        raise Refusal(401, "Not authenticated", {"WWW-Authenticate": "Bearer"})
    return header[7:]


async def bearer_user(service, request, kind="access"):
    token = bearer_token(request)
    row = await service.transaction(lambda db: db.execute(
        "SELECT user_id, expires_at FROM tokens WHERE hash = ? AND kind = ?", (token_hash(token), kind)).fetchone())
    if row is None:
        raise Refusal(401, "Not authenticated", {"WWW-Authenticate": "Bearer"})
    if row[1] <= now():
        raise Refusal(401, "Token expired", {"WWW-Authenticate": "Bearer"})
    return row[0]


async def op_logout(service, request, body):
    user_id = await bearer_user(service, request)
    refresh = text_field(body, "refresh_token", required=False, limit=512)
    access = bearer_token(request)

    def write(db):
        db.execute("DELETE FROM tokens WHERE hash = ? AND user_id = ?", (token_hash(access), user_id))
        if refresh:
            db.execute("DELETE FROM tokens WHERE hash = ? AND user_id = ?", (token_hash(refresh), user_id))

    await service.transaction(write)
    return 200, {"ok": True}


async def op_password_reset(service, request, body):
    email_field(body)
    # The same answer for every address, so it does not tell who has an
    # account; no mail leaves the machine.
    log("a password reset was asked; no mail is sent by the local service"
        " (set a new one with --set-password)")
    return 200, {"message": "If the address is registered, a reset link is on its way."}


async def op_me(service, request, body):
    user_id = await bearer_user(service, request)
    return 200, await service.transaction(lambda db: profile_of(db, user_id))


async def op_portal_token(service, request, body):
    user_id = await bearer_user(service, request)
    portal = secrets.token_urlsafe(32)
    await service.transaction(lambda db: db.execute("INSERT INTO tokens VALUES (?, ?, 'portal', ?)",
                                                    (token_hash(portal), user_id, now() + PORTAL_LIFETIME)))
    return 200, {"portal_token": portal, "expires_in": PORTAL_LIFETIME}


async def op_sync(service, request, body):
    user_id = await bearer_user(service, request)
    await service.transaction(lambda db: db.execute("INSERT OR REPLACE INTO session_sync VALUES (?, ?, ?)",
                                                    (user_id, json.dumps(body, separators=(",", ":")), now())))
    return 200, {"ok": True}


async def op_link_device(service, request, body):
    user_id = await bearer_user(service, request)
    device = text_field(body, "device_id", limit=200)
    platform = text_field(body, "platform", required=False, limit=50)
    await service.transaction(lambda db: db.execute("INSERT OR REPLACE INTO device_links VALUES (?, ?, ?, ?)",
                                                    (user_id, device, platform, now())))
    return 200, {"ok": True}


async def op_analytics(service, request, body):
    # Anonymous, as the program sends it. The local service keeps no usage
    # data: the batch is checked and counted, then dropped.
    text_field(body, "device_id", limit=200)
    events = body.get("events")
    if not isinstance(events, list):
        raise field_error("events", "must be a list")
    return 200, {"accepted": len(events)}


async def op_undo_refund(service, request, body):
    user_id = await bearer_user(service, request)
    text_field(body, "usage_id", required=False, limit=200)
    # No AI answer is ever charged here, so there is nothing to give back.
    profile = await service.transaction(lambda db: profile_of(db, user_id))
    return 200, {"refunded": False, "tokens_remaining": profile["tokens_remaining"]}


async def op_report(service, request, body):
    user_id = await bearer_user(service, request)
    cur = await service.transaction(lambda db: db.execute(
        "INSERT INTO ai_reports (user_id, body, received_at) VALUES (?, ?, ?)",
        (user_id, json.dumps(body, separators=(",", ":")), now())))
    return 201, {"id": "rep_%d" % cur.lastrowid}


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

def json_response(status, reply, headers=None, close=False):
    data = json.dumps(reply, separators=(",", ":")).encode("utf-8")
    response = web.Response(status=status, body=data,
                            headers=dict({"Content-Type": "application/json", "Cache-Control": "no-store",
                                          "Server": SERVER_NAME}, **(headers or {})))
    if close:
        response.force_close()
    return response


def refusal_response(refusal):
    return json_response(refusal.status, {"detail": refusal.detail}, refusal.headers, refusal.close)


def parser_refusal(exc, tls):
    """Status and text for a request the HTTP parser could not read."""
    text = str(getattr(exc, "message", "") or "")
    if tls:
        return 400, "This service speaks plain HTTP on the loopback interface, not TLS"
    if isinstance(exc, http_exceptions.LineTooLong):
        # The parser names what it was reading: the target of the request
        # line starts with "/".
        if "(b'/" in text:
            return 414, "Request line too long"
        return 431, "Request header fields too large"
    if "Invalid method" in text:
        return 501, "Method not implemented"
    if "PRI" in text:
        return 505, "HTTP version not supported (use HTTP/1.1)"
    return 400, "Malformed request"


class Connection(web_protocol.RequestHandler if web else object):
    """One client connection: aiohttp's own, plus the deadline for a
    request's head, JSON for the refusals the parser makes, answers to a
    client that half-closes after its request, and no traceback for a
    client that goes away."""

    def __init__(self, manager, *, service, **kwargs):
        super().__init__(manager, **kwargs)
        self.service = service
        self.head_timer = None
        self.first_bytes_seen = False
        self.tls = False
        self.in_request = False
        self.partial_head = False   # bytes of a request whose head is not complete
        self.bodies = []    # bodies of requests this connection has begun

    def connection_made(self, transport):
        super().connection_made(transport)
        self.service.opened(self)
        self.await_head()

    def connection_lost(self, exc):
        self.stop_head_timer()
        self.service.closed(self)
        super().connection_lost(exc)

    def data_received(self, data):
        if data and not self.first_bytes_seen:
            self.first_bytes_seen = True
            self.tls = data[:1] == b"\x16"   # a TLS record: handshake
        super().data_received(data)
        # Bytes between requests begin a head; those during one are its body.
        self.partial_head = self.partial_head or (bool(data) and not self.in_request)
        queued = getattr(self, "_messages", None)
        if queued:
            self.partial_head = False
            # A request's head is in: its deadline is met, and its body (if
            # any) is what a half-close would end.
            self.in_request = True
            self.bodies = [body for body in self.bodies if not body.is_eof()]
            self.bodies += [body for _, body in queued if all(body is not b for b in self.bodies)]
            self.stop_head_timer()

    def eof_received(self):
        # The client sent all it will. A request that arrived (or is still
        # arriving) is answered, its body ending here, and the connection
        # closes after; with nothing to answer it closes now.
        if not self.in_request:
            return None
        for body in self.bodies:
            with contextlib.suppress(AttributeError):
                body.feed_eof()
        self.bodies = []
        self.close()
        return True

    # -- the deadline for a request's head

    def await_head(self):
        self.stop_head_timer()
        if self.transport is None:
            return
        self.head_timer = self._loop.call_later(self.service.request_timeout, self.head_timed_out)
        self.service.waiting(self, True)

    def stop_head_timer(self):
        if self.head_timer is not None:
            self.head_timer.cancel()
            self.head_timer = None
        self.service.waiting(self, False)

    def head_timed_out(self):
        self.head_timer = None
        self.service.waiting(self, False)
        self.end_waiting(408, "No complete request in time")

    def end_waiting(self, status, detail):
        """Ends a connection that waits for a request's head: with an answer
        when part of the head came, else without a word, as a client may be
        sending its next request this very moment and would take an answer
        for it."""
        if self.partial_head:
            self.drop(status, detail)
        else:
            self.force_close()

    def drop(self, status, detail):
        """Ends a connection that is not in a request, telling the client
        why when it still listens."""
        transport = self.transport
        if transport is not None and not transport.is_closing():
            data = json.dumps({"detail": detail}).encode()
            with contextlib.suppress(OSError, RuntimeError):
                transport.write(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                b"Cache-Control: no-store\r\nConnection: close\r\n\r\n"
                                % (status, HTTPStatus(status).phrase.encode(), len(data)) + data)
        self.force_close()

    def request_started(self):
        self.stop_head_timer()

    def request_finished(self):
        self.in_request = bool(getattr(self, "_messages", None))
        if not self._force_close and not self._close and not self.in_request:
            self.await_head()

    # -- refusals and faults

    def handle_error(self, request, status=500, exc=None, message=None):
        if isinstance(exc, http_exceptions.HttpProcessingError):
            status, detail = parser_refusal(exc, self.tls)
            log("- - %d" % status)
        elif status == 500:
            log("internal error: %s" % type(exc).__name__)
            log("%s %s %d" % (printable(request.method, 16), self.service.log_path(request), status))
            detail = "Internal error"
        else:
            detail = "Request timed out" if status == 504 else "Request failed"
            log("%s %s %d" % (printable(request.method, 16), self.service.log_path(request), status))
        if request.writer.output_size > 0:
            # Part of an answer went out already: only closing is left.
            raise ConnectionError("answer already started")
        return json_response(status, {"detail": detail}, close=True)

    def log_exception(self, *args, **kwargs):
        # One line, no traceback: what failed, never the request's data.
        exc = kwargs.get("exc_info")
        name = type(exc).__name__ if isinstance(exc, BaseException) else "error"
        log("internal error: %s" % name)


class Server(web_server.Server if web else object):
    def __init__(self, handler, *, service, **kwargs):
        super().__init__(handler, **kwargs)
        self.service = service

    def __call__(self):
        return Connection(self, loop=self._loop, service=self.service, **self._kwargs)


class Service:
    """What every request shares: the store (on its own thread), the
    hashing threads, the guessing throttle and the open connections."""

    def __init__(self, data_dir, request_timeout=REQUEST_TIMEOUT, clock=time.monotonic, max_connections=MAX_CONNECTIONS):
        self.store = Store(data_dir)
        self.request_timeout = request_timeout
        self.max_connections = max_connections
        self.throttle = GuessThrottle(clock)
        # One thread owns the SQLite connection; hashes run on a few threads
        # of their own, as the C library keeps freed memory in the
        # allocating thread's arena (16 MiB a hash).
        self.db_thread = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="sqlite")
        self.hashers = concurrent.futures.ThreadPoolExecutor(HASHES_AT_ONCE, thread_name_prefix="scrypt")
        self.connections = set()
        self.waiting_for_head = collections.OrderedDict()
        self.port = 0

    async def transaction(self, work):
        def run():
            with self.store.transaction() as db:
                return work(db)
        return await asyncio.get_running_loop().run_in_executor(self.db_thread, run)

    async def hash(self, password, salt, params):
        n, r, p = parse_params(params)
        return await asyncio.get_running_loop().run_in_executor(self.hashers, _scrypt, password, salt, n, r, p)

    def close(self):
        self.hashers.shutdown(wait=True)
        self.db_thread.submit(self.store.close).result()
        self.db_thread.shutdown(wait=True)

    # -- connections

    def opened(self, connection):
        self.connections.add(connection)
        if len(self.connections) > self.max_connections:
            if self.waiting_for_head:
                oldest, _ = self.waiting_for_head.popitem(last=False)
                oldest.end_waiting(503, "Too many connections")
            else:
                connection.drop(503, "Too many connections")

    def closed(self, connection):
        self.connections.discard(connection)
        self.waiting_for_head.pop(connection, None)

    def waiting(self, connection, waiting):
        if waiting:
            self.waiting_for_head[connection] = True
            self.waiting_for_head.move_to_end(connection)
        else:
            self.waiting_for_head.pop(connection, None)

    # -- requests

    @staticmethod
    def log_path(request):
        # The path without its query, which could carry a secret.
        path = request.raw_path.split("?", 1)[0].split("#", 1)[0]
        return printable(path)

    def host_is_ours(self, request):
        # A web page elsewhere could point a name it controls at 127.0.0.1
        # (DNS rebinding) and drive this service from the user's browser:
        # only requests addressed to the loopback address by number or as
        # "localhost" are served, and a page of another origin is refused.
        port = self.port
        allowed = {"127.0.0.1:%d" % port, "localhost:%d" % port, "127.0.0.1", "localhost"}
        if request.headers.get("Host", "").lower() not in allowed:
            return False
        origin = request.headers.get("Origin")
        if origin is not None and origin.lower() not in {"http://127.0.0.1:%d" % port, "http://localhost:%d" % port}:
            return False
        return True

    async def read_body(self, request):
        """The request body as a JSON object ({} when there is none), or a
        Refusal. Bodies are bounded, refused by their announced size before
        any of it is read, must say they are JSON and must arrive in time."""
        if request.headers.get("Transfer-Encoding"):
            raise Refusal(411, "A Content-Length is required", close=True)
        raw_length = request.headers.get("Content-Length")
        try:
            length = 0 if raw_length is None else int(raw_length)
        except ValueError:
            raise Refusal(400, "Bad Content-Length", close=True)
        if length < 0:
            raise Refusal(400, "Bad Content-Length", close=True)
        if length > MAX_BODY:
            raise Refusal(413, "Request body too large (at most 1 MB)", close=True)
        if length == 0:
            return {}
        ctype = request.headers.get("Content-Type", "").split(";", 1)[0].strip().lower()
        if ctype != "application/json":
            # Also keeps a browser's simple cross-site form posts out.
            raise Refusal(415, "Content-Type must be application/json", close=True)
        try:
            data = await asyncio.wait_for(request.content.readexactly(length), self.request_timeout)
        except asyncio.TimeoutError:
            raise Refusal(408, "Request body did not arrive in time", close=True)
        except (asyncio.IncompleteReadError, ConnectionError):
            # Ended early, or the client went away (then nobody reads this).
            raise Refusal(400, "Request body ended early", close=True)
        try:
            body = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            raise Refusal(422, [{"loc": ["body"], "msg": "Invalid JSON body", "type": "value_error.jsondecode"}])
        if not isinstance(body, dict):
            raise Refusal(422, [{"loc": ["body"], "msg": "must be a JSON object", "type": "type_error"}])
        refuse_surrogates(body)
        return body

    async def dispatch(self, request):
        protocol = request.protocol
        with contextlib.suppress(AttributeError):
            protocol.request_started()
        try:
            try:
                response = await self.answer(request)
            except Refusal as r:
                response = refusal_response(r)
            log("%s %s %d" % (printable(request.method, 16), self.log_path(request), response.status))
            return response
        finally:
            with contextlib.suppress(AttributeError):
                protocol.request_finished()

    async def answer(self, request):
        method = request.method
        if request.version not in (HttpVersion10, HttpVersion11):
            raise Refusal(505, "HTTP version not supported (use HTTP/1.1)", close=True)
        if method not in SERVED_METHODS:
            raise Refusal(501, "Method not implemented", close=True)
        if method == "HEAD":
            raise Refusal(405, "Method Not Allowed")
        if not self.host_is_ours(request):
            raise Refusal(403, "Requests must be addressed to the loopback interface", close=True)
        path = request.raw_path.split("?", 1)[0]
        if method == "GET" and path == "/account":
            return web.Response(status=200, body=ACCOUNT_PAGE.encode("utf-8"),
                                headers={"Content-Type": "text/html; charset=utf-8", "Server": SERVER_NAME,
                                         "Content-Security-Policy": "default-src 'none'"})
        if not path.startswith(API + "/"):
            raise Refusal(404, "Not Found")
        op_path = path[len(API):]
        close = False
        if method in ("POST", "PUT", "PATCH", "DELETE"):
            body = await self.read_body(request)
        else:
            body = {}
            # An unread body would be taken for the next request.
            close = request.headers.get("Content-Length", "0") not in ("", "0") or bool(
                request.headers.get("Transfer-Encoding"))
        if method == "POST" and op_path in AI_STREAMS:
            await bearer_user(self, request)
            return self.ai_offline()
        if op_path.startswith("/auth/oauth/"):
            raise Refusal(501, NO_OAUTH, close=close)
        op = ROUTES.get((method, op_path))
        if op is None:
            if any(p == op_path for (_, p) in ROUTES) or op_path in AI_STREAMS:
                raise Refusal(405, "Method Not Allowed", close=close)
            raise Refusal(404, "Not Found", close=close)
        status, reply = await op(self, request, body)
        return json_response(status, reply, close=close)

    @staticmethod
    def ai_offline():
        event = json.dumps({"type": "error", "code": 503, "message": AI_OFFLINE})
        return web.Response(status=200, body=("data: %s\n\n" % event).encode("utf-8"),
                            headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache",
                                     "Server": SERVER_NAME})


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
    """Sets an account's password from the command line. EMAIL is compared
    as sign-in compares it; an address no client could send any more (a NUL
    or control character, from a file written before they were refused)
    is named in its escaped form, which this lists when nothing matches."""
    password = sys.stdin.readline().rstrip("\n")
    if "\x00" in password:
        raise SystemExit("local-service: the password must not contain NUL characters")
    if form_length(password) < MIN_PASSWORD:
        raise SystemExit("local-service: the password must be at least %d characters" % MIN_PASSWORD)
    store = Store(data_dir)
    salt = secrets.token_bytes(16)
    n, r, p = parse_params(DEFAULT_PARAMS)
    digest = _scrypt(password, salt, n, r, p)
    try:
        with store.transaction() as db:
            wanted = email.strip(" \t\n\v\f\r")
            ids = [row[0] for row in accounts_with_key(db, email_key(wanted))] if typable(wanted) else []
            everyone = db.execute("SELECT id, email FROM users ORDER BY created_at, rowid").fetchall()
            if not ids:
                ids = [uid for uid, stored in everyone if escaped(stored) == email]
            if len(ids) == 1:
                db.execute("UPDATE users SET pw_hash = ?, pw_salt = ?, pw_params = ? WHERE id = ?",
                           (digest, salt, DEFAULT_PARAMS, ids[0]))
                # Every earlier sign-in ends with the old password.
                db.execute("DELETE FROM tokens WHERE user_id = ?", (ids[0],))
    finally:
        store.close()
    if len(ids) > 1:
        lines = ["local-service: several accounts have that address; name one as listed:"]
        lines += ["  " + escaped(stored) for uid, stored in everyone if uid in ids]
        raise SystemExit("\n".join(lines))
    if not ids:
        lines = ["local-service: no account with that address"]
        hidden = [escaped(stored) for uid, stored in everyone if not typable(stored)]
        if hidden:
            lines.append("local-service: accounts whose address cannot be typed (name one as listed):")
            lines += ["  " + name for name in hidden]
        raise SystemExit("\n".join(lines))
    log("password set; earlier sign-ins ended")


class OneLineFormatter(logging.Formatter):
    """The libraries' own log records on one line each, without tracebacks
    (they could quote a request)."""

    def formatException(self, ei):
        return ""

    def formatStack(self, stack_info):
        return ""


def quiet_loop_errors(loop, context):
    exc = context.get("exception")
    log("event loop: %s%s" % (printable(context.get("message", "error"), 120),
                              " (%s)" % type(exc).__name__ if exc is not None else ""))


def raise_file_limit():
    """Room for many connections at once: the soft limit of open files up to
    the hard one. Returns the connections to allow."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if soft != resource.RLIM_INFINITY and soft < want:
        with contextlib.suppress(ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            soft = want
    limit = MAX_CONNECTIONS if soft == resource.RLIM_INFINITY else soft - 64
    return max(32, min(MAX_CONNECTIONS, limit))


async def serve(service, host, port, port_file, data_dir):
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(quiet_loop_errors)
    server = Server(service.dispatch, service=service, access_log=None,
                    keepalive_timeout=service.request_timeout + 5.0, lingering_time=DISCARD_SECONDS)
    runner = web.ServerRunner(server, handle_signals=False)
    await runner.setup()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
    except OSError as e:
        sock.close()
        raise SystemExit("local-service: cannot listen on %s:%d: %s" % (host, port, e.strerror))
    site = web.SockSite(runner, sock, backlog=256, shutdown_timeout=5.0)
    await site.start()
    service.port = sock.getsockname()[1]
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    if port_file:
        write_port_file(port_file, service.port)
    log("listening on http://%s:%d (data in %s)" % (host, service.port, data_dir))
    try:
        await stop.wait()
    finally:
        await runner.cleanup()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Velmarinth's local account service (loopback only).")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (only 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port; 0 lets the system choose")
    parser.add_argument("--data-dir", default=None, help="folder of the database (default: %s)" % default_data_dir())
    parser.add_argument("--port-file", default=None, help="write the port here once listening")
    parser.add_argument("--set-password", metavar="EMAIL", default=None,
                        help="set an account's password, read from the first line of stdin, and exit")
    parser.add_argument("--request-timeout", type=float, default=REQUEST_TIMEOUT, metavar="SECONDS",
                        help="time a client has for a request's head, and again for its body (default %g)"
                        % REQUEST_TIMEOUT)
    parser.add_argument("--max-connections", type=int, default=None, metavar="N",
                        help="open connections at most; past it the one that has waited longest for a request is"
                        " closed (default: %d, or fewer when the file limit is lower)" % MAX_CONNECTIONS)
    parser.add_argument("--clock-file", default=None, metavar="FILE",
                        help="for tests: move the sign-in throttle's clock forward by the seconds written in FILE")
    args = parser.parse_args(argv)
    data_dir = args.data_dir or default_data_dir()
    if args.set_password is not None:
        set_password(data_dir, args.set_password)
        return 0
    if web is None:
        raise SystemExit("local-service: python3-aiohttp is needed (scripts/deps.sh installs it)")
    host = loopback_address(args.host)
    if not 0 <= args.port <= 65535:
        raise SystemExit("local-service: port out of range")
    if not 0 < args.request_timeout <= 3600:
        raise SystemExit("local-service: request time-out out of range")
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(OneLineFormatter("local-service: %(name)s: %(message)s"))
    logging.getLogger().addHandler(handler)
    logging.getLogger().setLevel(logging.WARNING)
    clock = file_clock(args.clock_file) if args.clock_file else time.monotonic
    most = raise_file_limit()
    if args.max_connections is not None:
        if args.max_connections < 1:
            raise SystemExit("local-service: --max-connections must be at least 1")
        most = min(most, args.max_connections)
    service = Service(data_dir, args.request_timeout, clock, most)
    try:
        asyncio.run(serve(service, host, args.port, args.port_file, data_dir))
    finally:
        service.close()
        log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
