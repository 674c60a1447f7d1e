#!/usr/bin/env python3
"""What the local account service accepts as an address, a password and
text, as a client that sends anything JSON allows finds it: one account per
address however it is written, NUL, control characters and unpaired
surrogates refused naming the field (never a 500), passwords counted as the
program's form counts them, and a file written by the service before these
rules still opening and signing in. Every case over HTTP from this process
against the real service, with the SQLite file read afterwards."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_local_service import PASSWORD, SERVICE, ServiceTest  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "old_accounts.sqlite3")


class Addresses(ServiceTest):
    def db_rows(self, query, args=()):
        db = sqlite3.connect(os.path.join(self.data_dir, "accounts.sqlite3"))
        try:
            return db.execute(query, args).fetchall()
        finally:
            db.close()

    def test_two_addresses_differing_after_a_nul_are_never_one_account(self):
        # Before, the comparison stopped at the NUL: the second address was
        # "already registered" and signed in as the first account.
        first = self.call("POST", "/auth/register", {"email": "n\u0000one@x.org", "password": PASSWORD})
        second = self.call("POST", "/auth/register", {"email": "n\u0000two@x.org", "password": PASSWORD})
        sign_in = self.call("POST", "/auth/login", {"email": "n\u0000two@x.org", "password": PASSWORD})
        for reply in (first, second, sign_in):
            self.assertEqual(reply.status, 400, reply.raw)
            self.assertEqual(reply.detail[0]["loc"], ["body", "email"])
        self.assertEqual(self.db_rows("SELECT email FROM users"), [])
        # The part before the NUL is an address of its own.
        self.register("n@x.org")
        reply = self.call("POST", "/auth/login", {"email": "n\u0000one@x.org", "password": PASSWORD})
        self.assertEqual(reply.status, 400)

    def test_one_account_however_the_address_is_written(self):
        # (registered, other spellings of it, an address that stays apart)
        cases = [
            ("Zo\u00eb@Example.org", ["zo\u00eb@example.org", "ZO\u00cb@EXAMPLE.ORG", "Zoe\u0308@example.org",
                                      "  zo\u00eb@example.org\t"], "zoe@example.org"),
            ("\u00c9mile@example.org", ["\u00e9mile@example.org", "E\u0301MILE@example.org"], "emile@example.org"),
            ("Stra\u00dfe@example.org", ["STRASSE@example.org", "strasse@EXAMPLE.ORG"], "strase@example.org"),
            ("kelvin@example.org", ["\u212aelvin@example.org"], "kelvim@example.org"),
        ]
        for registered, spellings, apart in cases:
            with self.subTest(address=registered):
                created = self.register(registered, name="One")
                user_id = created["user"]["user_id"]
                self.assertEqual(created["user"]["email"], registered)
                for spelling in spellings:
                    again = self.call("POST", "/auth/register", {"email": spelling, "password": PASSWORD})
                    self.assertEqual((again.status, again.detail), (409, "Email already registered"), spelling)
                    login = self.call("POST", "/auth/login", {"email": spelling, "password": PASSWORD})
                    self.assertEqual(login.status, 200, (spelling, login.raw))
                    self.assertEqual(login.json["user"]["user_id"], user_id)
                other = self.register(apart, name="Other")
                self.assertNotEqual(other["user"]["user_id"], user_id)
        # One row per account in the file, each with its compared form.
        rows = self.db_rows("SELECT u.email, k.key FROM users u JOIN account_keys k ON k.user_id = u.id")
        self.assertEqual(len(rows), 2 * len(cases))
        self.assertEqual(len({key for _, key in rows}), len(rows))
        self.assertIn(("Zo\u00eb@Example.org", "zo\u00eb@example.org"), rows)

    def test_bad_text_is_refused_naming_the_field(self):
        session = self.register()
        # (path, body, field the refusal names)
        good = {"email": "new@example.org", "password": PASSWORD, "display_name": "New"}
        cases = [
            ("/auth/register", dict(good, email="new\ud800@example.org"), "email"),
            ("/auth/register", dict(good, email="new\u0000@example.org"), "email"),
            ("/auth/register", dict(good, email="new\u0007@example.org"), "email"),
            ("/auth/register", dict(good, email="new\u001f@example.org"), "email"),
            ("/auth/register", dict(good, email="new\u0085@example.org"), "email"),
            ("/auth/register", dict(good, email="n" * 250 + "@x.org"), "email"),
            ("/auth/register", dict(good, password="\ud800" + PASSWORD), "password"),
            ("/auth/register", dict(good, password=PASSWORD + "\udfff"), "password"),
            ("/auth/register", dict(good, password=PASSWORD + "\u0000"), "password"),
            ("/auth/register", dict(good, password="\u0000" * 8), "password"),
            ("/auth/register", dict(good, display_name="Ada \ud83d"), "display_name"),
            ("/auth/login", {"email": "ada\ud800@example.org", "password": PASSWORD}, "email"),
            ("/auth/login", {"email": "ada@example.org", "password": PASSWORD + "\u0000"}, "password"),
            ("/auth/login", {"email": "ada@example.org", "password": "\ud800"}, "password"),
            ("/auth/login", {"email": "a" * 255, "password": PASSWORD}, "email"),
            ("/auth/refresh", {"refresh_token": "\ud800" + session["refresh_token"]}, "refresh_token"),
            ("/auth/password-reset", {"email": "ada@example.org\ud800"}, "email"),
            ("/auth/password-reset", {"email": "ada\u0000@example.org"}, "email"),
            ("/analytics/events", {"device_id": "d\udc00", "events": []}, "device_id"),
        ]
        for path, body, field in cases:
            with self.subTest(path=path, field=field, body=json.dumps(body)[:60]):
                # json.dumps writes a lone surrogate as the escape "\ud800":
                # valid JSON, as a hostile client would send it.
                reply = self.call("POST", path, raw=json.dumps(body).encode())
                self.assertEqual(reply.status, 400, reply.raw)
                self.assertEqual(reply.detail[0]["loc"][:2], ["body", field], reply.raw)
        # Keys and nested text are checked too: a body the service would keep.
        for body in ({"sessions": [{"name": "take \ud800"}]}, {"sessions": {"\udc00": 1}}):
            reply = self.call("POST", "/sessions/sync", raw=json.dumps(body).encode(), token=session["access_token"])
            self.assertEqual(reply.status, 400, reply.raw)
        self.assertEqual([row[0] for row in self.db_rows("SELECT email FROM users")], ["ada@example.org"])
        self.assertEqual(self.db_rows("SELECT * FROM session_sync"), [])
        log = self.service.log()
        self.assertNotIn("internal error", log)
        self.assertNotIn(" 500", log)
        self.assertNotIn("Traceback", log)
        # The service still signs in.
        self.assertEqual(self.call("POST", "/auth/login", {"email": "ada@example.org", "password": PASSWORD}).status,
                         200)

    def test_passwords_differing_only_in_nuls_are_not_one_password(self):
        self.register(password="abcdefgh")
        for password in ("abcdefgh\u0000", "abcdefgh\u0000\u0000"):
            reply = self.call("POST", "/auth/login", {"email": "ada@example.org", "password": password})
            self.assertEqual(reply.status, 400, password)
        self.assertEqual(self.call("POST", "/auth/login", {"email": "ada@example.org", "password": "abcdefgh"}).status,
                         200)
        eight_nuls = self.call("POST", "/auth/register", {"email": "nul@example.org", "password": "\u0000" * 8})
        self.assertEqual(eight_nuls.status, 400)
        empty = self.call("POST", "/auth/login", {"email": "nul@example.org", "password": ""})
        self.assertEqual(empty.status, 422)
        self.assertEqual(self.db_rows("SELECT count(*) FROM users WHERE email = 'nul@example.org'"), [(0,)])

    def test_password_length_is_counted_as_the_form_counts_it(self):
        # The program's form counts UTF-16 units (a QString's length): four
        # characters outside the BMP are eight there.
        cases = [("\U0001F511" * 4, 201), ("\U0001F511" * 3 + "a", 422), ("abcdefg", 422),
                 ("\u00e9" * 8, 201), ("e\u0301" * 4, 201)]
        for i, (password, status) in enumerate(cases):
            with self.subTest(password=password):
                email = "len%d@example.org" % i
                reply = self.call("POST", "/auth/register", {"email": email, "password": password})
                self.assertEqual(reply.status, status, reply.raw)
                if status == 201:
                    login = self.call("POST", "/auth/login", {"email": email, "password": password})
                    self.assertEqual(login.status, 200)
                else:
                    self.assertEqual(reply.detail[0]["loc"], ["body", "password"])


class FileWrittenBefore(ServiceTest):
    """tests/service/data/old_accounts.sqlite3 was written by the service as
    it was before addresses were normalised (http.server, one table of
    accounts): ada@example.org, Mixed.Case@Example.org, "jose" with a
    combining accent (NFD), "n<NUL>one@x.org" (accepted then; its twin
    "n<NUL>two@x.org" was refused as taken), nul-password@example.org whose
    password was "trailing-nul<NUL>", and a session sync of ada's; every
    password "correct horse battery" but that one."""

    def prepare_data(self):
        os.makedirs(self.data_dir, mode=0o700)
        self.db_path = os.path.join(self.data_dir, "accounts.sqlite3")
        shutil.copyfile(FIXTURE, self.db_path)
        os.chmod(self.db_path, 0o600)
        self.before = self.users()

    def users(self):
        db = sqlite3.connect(os.path.join(self.data_dir, "accounts.sqlite3"))
        try:
            return db.execute("SELECT * FROM users ORDER BY id").fetchall()
        finally:
            db.close()

    def login(self, email, password=PASSWORD):
        return self.call("POST", "/auth/login", {"email": email, "password": password})

    def test_accounts_sign_in_and_their_rows_stay(self):
        ids = {row[1]: row[0] for row in self.before}
        cases = [
            ("ada@example.org", PASSWORD, "ada@example.org"),
            ("ADA@example.org", PASSWORD, "ada@example.org"),
            ("mixed.case@example.org", PASSWORD, "Mixed.Case@Example.org"),
            ("jos\u00e9@example.org", PASSWORD, "jose\u0301@example.org"),
            ("JOSE\u0301@EXAMPLE.ORG", PASSWORD, "jose\u0301@example.org"),
            # A password kept with a trailing NUL: the hash never told the
            # two apart, so the password without it signs in.
            ("nul-password@example.org", "trailing-nul", "nul-password@example.org"),
        ]
        for email, password, stored in cases:
            with self.subTest(email=email):
                reply = self.login(email, password)
                self.assertEqual(reply.status, 200, reply.raw)
                self.assertEqual(reply.json["user"]["user_id"], ids[stored])
                self.assertEqual(reply.json["user"]["email"], stored)
        self.assertEqual(self.login("nul-password@example.org", "trailing-nul\u0000").status, 400)
        self.assertEqual(self.login("n\u0000one@x.org").status, 400)
        taken = self.call("POST", "/auth/register", {"email": "JOS\u00c9@example.org", "password": PASSWORD})
        self.assertEqual(taken.status, 409)
        # The old rows are as they were (the month's allowance aside); the
        # keys sit in their own table, one per account.
        after = self.users()
        strip = lambda rows: [row[:7] + row[8:10] for row in rows]
        self.assertEqual(strip(after), strip(self.before))
        db = sqlite3.connect(self.db_path)
        keys = dict(db.execute("SELECT user_id, key FROM account_keys"))
        synced = db.execute("SELECT body FROM session_sync WHERE user_id = ?", (ids["ada@example.org"],)).fetchone()
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        db.close()
        self.assertEqual(set(keys), set(ids.values()))
        self.assertEqual(keys[ids["n\u0000one@x.org"]], "n\u0000one@x.org")
        self.assertEqual(json.loads(synced[0]), {"sessions": ["20260101_120000"]})

    def test_an_address_no_client_can_send_is_named_by_the_command_line(self):
        run = lambda email, password="a brand new password\n": subprocess.run(
            [sys.executable, SERVICE, "--data-dir", self.data_dir, "--set-password", email],
            input=password, capture_output=True, text=True, timeout=120)
        unknown = run("nobody@x.org")
        self.assertNotEqual(unknown.returncode, 0)
        self.assertIn("no account with that address", unknown.stderr)
        # The account with a NUL in its address is listed as it can be named.
        self.assertIn("  n\\u0000one@x.org", unknown.stderr.splitlines())
        self.assertEqual(sum(line.startswith("  ") for line in unknown.stderr.splitlines()), 1)
        self.assertEqual(run("n\\u0000one@x.org", "short\n").returncode, 1)
        named = run("n\\u0000one@x.org")
        self.assertEqual(named.returncode, 0, named.stderr)
        after = {row[0]: row for row in self.users()}
        for row in self.before:
            changed = after[row[0]][3] != row[3]
            self.assertEqual(changed, row[1] == "n\u0000one@x.org", row[1])
        # An ordinary address is matched as sign-in matches it, with the
        # new password signing in.
        self.assertEqual(run("JOS\u00c9@example.org").returncode, 0)
        self.assertEqual(self.login("jos\u00e9@example.org", "a brand new password").status, 200)
        self.assertEqual(self.login("jos\u00e9@example.org").status, 401)


if __name__ == "__main__":
    unittest.main(verbosity=2)
