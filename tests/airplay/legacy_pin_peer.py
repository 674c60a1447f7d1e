"""An independent sender for the property-list PIN pairing (POST
/pair-setup-pin), written with plistlib, hashlib, Python integers and the
`cryptography` package. One TCP connection for the whole run.

  python3 legacy_pin_peer.py PORT [LOCAL_ADDRESS]

stdin: one JSON command per line; stdout: one JSON answer per line.
  {"op":"post","path":P,"body_hex":H}      any request; the raw reply
  {"op":"msg1","user":U|null}              {"method":"pin","user":U}; keeps salt and B
  {"op":"msg2","pin":"1234","user":U}      A and the proof; checks M2
  {"op":"msg3","key_len":32}               a new Ed25519 key (cut or padded to
                                           key_len) sealed with AES-GCM; opens
                                           the receiver's reply
"""
import json
import os
import plistlib
import socket
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
import hashlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import srp_reference as ref  # noqa: E402


class Peer:
    def __init__(self, port, local_address=None):
        source = (local_address, 0) if local_address else None
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=source)
        self.buf = b""
        self.group = ref.Group("legacy")
        self.salt = self.B = self.K = None

    def post(self, path, body, content_type="application/x-apple-binary-plist"):
        head = "POST %s HTTP/1.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (path, content_type, len(body))
        self.sock.sendall(head.encode() + body)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        length = int(headers.get("Content-Length", "0"))
        while len(self.buf) < length:
            self.buf += self.sock.recv(65536)
        body, self.buf = self.buf[:length], self.buf[length:]
        return {"status": int(lines[0].split(" ")[1]), "status_line": lines[0], "headers": headers, "body": body}

    def aes(self):
        key = hashlib.sha512(b"Pair-Setup-AES-Key" + self.K).digest()[:16]
        iv = bytearray(hashlib.sha512(b"Pair-Setup-AES-IV" + self.K).digest()[:16])
        return key, iv

    def run(self, cmd):
        op = cmd["op"]
        if op == "post":
            r = self.post(cmd["path"], bytes.fromhex(cmd.get("body_hex", "")))
            return {"status": r["status"], "status_line": r["status_line"], "headers": r["headers"],
                    "body_hex": r["body"].hex()}
        if op == "msg1":
            msg = {"method": "pin"}
            if cmd.get("user") is not None:
                msg["user"] = cmd["user"]
            r = self.post("/pair-setup-pin", plistlib.dumps(msg, fmt=plistlib.FMT_BINARY))
            out = {"status": r["status"], "content_type": r["headers"].get("Content-Type")}
            if r["status"] == 200:
                reply = plistlib.loads(r["body"])
                self.salt, self.B = reply["salt"], int.from_bytes(reply["pk"], "big")
                out.update(salt_hex=reply["salt"].hex(), pk_hex=reply["pk"].hex())
            return out
        if op == "msg2":
            user = (cmd.get("user") or "Pair-Setup").encode()
            c = ref.client(self.group, self.salt, user, cmd["pin"].encode(), self.B,
                           int.from_bytes(os.urandom(32), "big"))
            r = self.post("/pair-setup-pin", plistlib.dumps(
                {"pk": ref.minb(c["A"]), "proof": c["M1"]}, fmt=plistlib.FMT_BINARY))
            out = {"status": r["status"], "status_line": r["status_line"], "body_hex": r["body"].hex(),
                   "secrets": {"K": c["K"].hex(), "S": ref.minb(c["S"]).hex(), "x": ref.minb(c["x"]).hex(),
                               "password_hex": cmd["pin"].encode().hex()}}
            if r["status"] == 200:
                proof = plistlib.loads(r["body"])["proof"]
                out["m2_ok"] = proof == c["M2"]
                out["m2_length"] = len(proof)
                self.K = c["K"]
            return out
        if op == "msg3":
            key, iv = self.aes()
            iv[15] = (iv[15] + 1) % 256
            public = Ed25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
            n = cmd.get("key_len", 32)
            public = public[:n] if n <= 32 else public + b"\x07" * (n - 32)
            sealed = AESGCM(key).encrypt(bytes(iv), public, None)
            if cmd.get("tamper"):
                sealed = bytes([sealed[0] ^ 1]) + sealed[1:]
            r = self.post("/pair-setup-pin", plistlib.dumps(
                {"epk": sealed[:-16], "authTag": sealed[-16:]}, fmt=plistlib.FMT_BINARY))
            out = {"status": r["status"], "status_line": r["status_line"], "client_pk": public.hex(),
                   "secrets": {"aes_key": key.hex(), "aes_iv": bytes(iv).hex()}}
            if r["status"] == 200:
                reply = plistlib.loads(r["body"])
                iv[15] = (iv[15] + 1) % 256
                out["receiver_pk"] = AESGCM(key).decrypt(bytes(iv), reply["epk"] + reply["authTag"], None).hex()
                out["auth_tag_length"] = len(reply["authTag"])
            return out
        raise ValueError("unknown op " + op)


def main():
    peer = Peer(int(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else None)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = peer.run(json.loads(line))
        except Exception as e:  # reported to the test, which fails on it
            answer = {"error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
