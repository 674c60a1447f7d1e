"""A scripted AirPlay sender for the tests, independent of the receiver's code:
sockets, plistlib, hashlib and the `cryptography` package only.

It pairs (transient or with the PIN over SRP-6a), runs pair-verify (TLV8 or
legacy), then speaks the encrypted control channel: every request leaves in
ChaCha20-Poly1305 frames and every frame of a reply is checked byte by byte
(length as associated data, consecutive nonces, at most 1024 payload bytes).
It sends SETUP and derives the mirroring stream's key and IV itself.

Library use (from another test script in this folder):

    sys.path.insert(0, os.path.dirname(__file__))
    from airplay_sender import AirPlaySender, derive_stream_keys, video_stream_keys

    s = AirPlaySender(port)                     # one TCP connection to 127.0.0.1
    s.pair_setup_transient()                    # learns the receiver's Ed25519 key
    s.pair_verify()                             # from now on, frames both ways
    s.setup({"isScreenMirroringSession": True, "timingPort": 7010,
             "ekey": ekey, "eiv": eiv, "name": "Test iPhone"})
    r = s.setup({"streams": [s.video_stream(stream_connection_id=1234)]})
    data_port = r.plist["streams"][0]["dataPort"]
    key, iv = s.video_keys()                    # what the receiver derived

Command line (used by the Qt tests):

    python3 airplay_sender.py PORT [LOCAL_ADDRESS]
    python3 airplay_sender.py plist       JSON on stdin -> binary plist hex
    python3 airplay_sender.py describe    plist hex on stdin -> JSON with kinds

stdin: one JSON command per line; stdout: one JSON answer per line (an
"error" member when a command failed). Byte strings inside property lists
are written {"$data": "<hex>"}, integers beyond 2^53 {"$uint": "<digits>"}.
  {"op":"identity"}                                the sender's Ed25519 key and identifier
  {"op":"pair_setup_transient"}
  {"op":"srp_m1"}                                  M1 of PIN pairing; returns after M2
  {"op":"srp_finish","pin":"1234","identifier":I}  M3 and M5; checks M4 and M6
  {"op":"pair_verify", "identifier":I, "embed_key":bool, "sign":"valid|bad|other",
   "m1_key_len":32, "receiver_pk":hex, "skip_m1":bool, "stop_after_m1":bool}
  {"op":"legacy_pair_verify","receiver_pk":hex}
  {"op":"request","method":M,"path":P,"protocol":"RTSP/1.0","headers":[[n,v]],
   "body_hex":H | "plist":{...},"frame_sizes":[n...],"writes":[n...]}
  {"op":"setup","plist":{...}}                     SETUP rtsp://.../<session>
  {"op":"send_frame","plain_hex":H,"aad":true,"tamper":false}
  {"op":"send_raw","hex":H}
  {"op":"read_reply","timeout":5}
  {"op":"expect_closed","timeout":2}
  {"op":"video_keys"}                              key and IV from the sent ekey
  {"op":"derive","id":"1234","raw_key_hex":H}
"""
import hashlib
import json
import os
import plistlib
import socket
import sys
import time

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import srp_reference as srp  # noqa: E402

MAX_FRAME = 1024

# TLV8 types
T_METHOD, T_IDENTIFIER, T_SALT, T_PUBLIC_KEY, T_PROOF = 0, 1, 2, 3, 4
T_ENCRYPTED, T_STATE, T_ERROR, T_SIGNATURE = 5, 6, 7, 10


class ProtocolError(Exception):
    pass


# ---- primitives -----------------------------------------------------------------

def raw_public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def hkdf(ikm, salt, info, length=32):
    return HKDF(algorithm=hashes.SHA512(), length=length, salt=salt, info=info).derive(ikm)


def label_nonce(label):
    return b"\x00\x00\x00\x00" + label


def counter_nonce(n):
    return b"\x00\x00\x00\x00" + n.to_bytes(8, "little")


def tlv_encode(items):
    out = b""
    for t, value in items:
        if not value:
            out += bytes([t, 0])
        for i in range(0, len(value), 255):
            piece = value[i:i + 255]
            out += bytes([t, len(piece)]) + piece
    return out


def tlv_decode(data):
    items = {}
    p = 0
    while p + 2 <= len(data):
        t, n = data[p], data[p + 1]
        if p + 2 + n > len(data):
            raise ProtocolError("truncated TLV8 item")
        items[t] = items.get(t, b"") + data[p + 2:p + 2 + n]
        p += 2 + n
    if p != len(data):
        raise ProtocolError("trailing byte after TLV8 items")
    return items


def aes_ctr(key, iv, data):
    c = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return c.update(data) + c.finalize()


def derive_stream_keys(stream_connection_id, raw_key):
    """The mirroring stream's AES key and IV from the stream connection id
    (an unsigned 64-bit number, hashed as its decimal digits) and the 16-byte
    raw key."""
    digits = str(int(stream_connection_id) % (1 << 64)).encode()
    key = hashlib.sha512(b"AirPlayStreamKey" + digits + raw_key).digest()[:16]
    iv = hashlib.sha512(b"AirPlayStreamIV" + digits + raw_key).digest()[:16]
    return key, iv


def video_stream_keys(ekey, stream_connection_id, shared_secret=None):
    """What the receiver derives from a 16-byte ekey: first hashed with the
    pair-verify secret (when there is one), then derived."""
    raw = hashlib.sha512(ekey + shared_secret).digest()[:16] if shared_secret else ekey
    return derive_stream_keys(stream_connection_id, raw)


# ---- property lists as JSON ------------------------------------------------------

def from_json(value):
    if isinstance(value, dict):
        if set(value.keys()) == {"$data"}:
            return bytes.fromhex(value["$data"])
        if set(value.keys()) == {"$uint"}:
            return int(value["$uint"])
        return {k: from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    return value


def describe(value):
    if isinstance(value, bool):
        return {"kind": "bool", "value": value}
    if isinstance(value, int):
        return {"kind": "int", "value": str(value)}
    if isinstance(value, float):
        return {"kind": "real", "value": repr(value)}
    if isinstance(value, str):
        return {"kind": "string", "value": value}
    if isinstance(value, (bytes, bytearray)):
        return {"kind": "data", "value": bytes(value).hex()}
    if isinstance(value, dict):
        return {"kind": "dict", "keys": list(value.keys()), "items": {k: describe(v) for k, v in value.items()}}
    if isinstance(value, list):
        return {"kind": "array", "items": [describe(v) for v in value]}
    return {"kind": type(value).__name__}


class Reply:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split(" ")[1])
        self.headers = headers  # list of (name, value) in the order received
        self.body = body
        self.plist = plistlib.loads(body) if body.startswith(b"bplist00") else None

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


# ---- the sender --------------------------------------------------------------------

class AirPlaySender:
    def __init__(self, port, host="127.0.0.1", local_address=None, timeout=10):
        source = (local_address, 0) if local_address else None
        self.sock = socket.create_connection((host, port), timeout=timeout, source_address=source)
        self.host = host
        self.identity = Ed25519PrivateKey.generate()  # the sender's long-term key
        self.identifier = b"5C1D8E2A-4B7F-4E19-9C3D-0A6B2F8E1D47"
        self.receiver_pk = None       # the receiver's Ed25519 key, from pairing or /info
        self.shared_secret = None     # pair-verify's X25519 secret
        self.write_key = self.read_key = None
        self.write_nonce = self.read_nonce = 0
        self.frames_in = []           # (payload length, nonce) of every frame received
        self.frames_out = []          # (payload length, nonce) of every frame sent
        self.cseq = 0
        self.session_path = "rtsp://%s/%d" % (host, int.from_bytes(os.urandom(6), "big"))
        self.sent_ekey = None
        self.sent_stream_connection_id = None
        self._wire = b""              # received bytes not yet cut into frames
        self._plain = b""             # decrypted (or plain) bytes not yet cut into replies
        self._srp = None
        self._verify = None           # (own X25519 public, receiver's, shared secret, session key)

    @property
    def encrypted(self):
        return self.write_key is not None

    def close(self):
        self.sock.close()

    # ---- frames --------------------------------------------------------------------

    def seal_frame(self, plain, aad=True, nonce=None):
        header = len(plain).to_bytes(2, "little")
        n = self.write_nonce if nonce is None else nonce
        sealed = ChaCha20Poly1305(self.write_key).encrypt(counter_nonce(n), plain, header if aad else None)
        if nonce is None:
            self.write_nonce += 1
        self.frames_out.append((len(plain), n))
        return header + sealed

    def frames_for(self, plain, frame_sizes=None):
        """The plaintext in frames: `frame_sizes` payload bytes each (the rest
        in 1024-byte frames)."""
        out = b""
        p = 0
        for size in frame_sizes or []:
            out += self.seal_frame(plain[p:p + size])
            p += size
        while p < len(plain):
            out += self.seal_frame(plain[p:p + MAX_FRAME])
            p += MAX_FRAME
        return out

    def send_wire(self, data, writes=None):
        """Raw bytes to the socket, cut into separate writes of the given sizes."""
        p = 0
        for size in writes or []:
            self.sock.sendall(data[p:p + size])
            p += size
            time.sleep(0.05)
        if p < len(data):
            self.sock.sendall(data[p:])

    def _open_frames(self):
        while len(self._wire) >= 2:
            n = int.from_bytes(self._wire[:2], "little")
            if n > MAX_FRAME:
                raise ProtocolError("frame of %d payload bytes (more than %d)" % (n, MAX_FRAME))
            if len(self._wire) < n + 18:
                return
            try:
                plain = ChaCha20Poly1305(self.read_key).decrypt(
                    counter_nonce(self.read_nonce), self._wire[2:n + 18], self._wire[:2])
            except InvalidTag:
                raise ProtocolError("frame at nonce %d does not authenticate" % self.read_nonce)
            self.frames_in.append((n, self.read_nonce))
            self.read_nonce += 1
            self._plain += plain
            self._wire = self._wire[n + 18:]

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by the receiver")
        if self.encrypted:
            self._wire += chunk
            self._open_frames()
        else:
            self._plain += chunk

    def read_reply(self):
        while b"\r\n\r\n" not in self._plain:
            self._recv()
        head, _, rest = self._plain.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = []
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
            if name.lower() == "content-length":
                length = int(value)
        self._plain = rest
        while len(self._plain) < length:
            self._recv()
        body, self._plain = self._plain[:length], self._plain[length:]
        return Reply(lines[0], headers, body)

    def wait_closed(self, timeout=2.0):
        """True when the receiver closes the connection within the time."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except socket.timeout:
            return False
        except ConnectionError:
            return True

    # ---- requests ------------------------------------------------------------------

    def request_bytes(self, method, path, body=b"", headers=(), protocol=None, content_type=None):
        protocol = protocol or ("HTTP/1.1" if method in ("GET", "POST", "PUT") else "RTSP/1.0")
        lines = ["%s %s %s" % (method, path, protocol)]
        self.cseq += 1
        names = {k.lower() for k, _ in headers}
        if "cseq" not in names:
            lines.append("CSeq: %d" % self.cseq)
        lines += ["%s: %s" % (k, v) for k, v in headers]
        if content_type:
            lines.append("Content-Type: %s" % content_type)
        if body:
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body

    def request(self, method, path, body=b"", headers=(), protocol=None, content_type=None,
                frame_sizes=None, writes=None):
        data = self.request_bytes(method, path, body, headers, protocol, content_type)
        if self.encrypted:
            data = self.frames_for(data, frame_sizes)
        self.send_wire(data, writes)
        return self.read_reply()

    def post(self, path, body, content_type="application/octet-stream"):
        return self.request("POST", path, body, content_type=content_type)

    def setup(self, body, **kw):
        if "ekey" in body:
            self.sent_ekey = body["ekey"]
        for s in body.get("streams", []) if isinstance(body.get("streams"), list) else []:
            if isinstance(s, dict) and s.get("type") == 110:
                if "streamConnectionID" in s:
                    self.sent_stream_connection_id = s["streamConnectionID"]
                if "ekey" in s and self.sent_ekey is None:
                    self.sent_ekey = s["ekey"]
        return self.request("SETUP", self.session_path, plistlib.dumps(body, fmt=plistlib.FMT_BINARY),
                            content_type="application/x-apple-binary-plist", **kw)

    @staticmethod
    def video_stream(stream_connection_id, **extra):
        d = {"type": 110, "streamConnectionID": stream_connection_id}
        d.update(extra)
        return d

    @staticmethod
    def audio_stream(ct=None, sr=None, sc=None, spf=None, shk=None, shiv=None, **extra):
        d = {"type": 96}
        for k, v in (("ct", ct), ("sr", sr), ("sc", sc), ("spf", spf), ("shk", shk), ("shiv", shiv)):
            if v is not None:
                d[k] = v
        d.update(extra)
        return d

    def video_keys(self, stream_connection_id=None):
        """The key and IV the receiver derives for the ekey this sender sent."""
        sid = self.sent_stream_connection_id if stream_connection_id is None else stream_connection_id
        return video_stream_keys(self.sent_ekey, sid, self.shared_secret)

    # ---- pairing -------------------------------------------------------------------

    def pair_setup_transient(self):
        r = self.post("/pair-setup", raw_public(self.identity))
        if r.status == 200 and len(r.body) == 32:
            self.receiver_pk = r.body
        return r

    def srp_m1(self):
        r = self.post("/pair-setup", tlv_encode([(T_METHOD, b"\x00"), (T_STATE, b"\x01")]))
        items = tlv_decode(r.body)
        self._srp = {"salt": items.get(T_SALT), "B": items.get(T_PUBLIC_KEY)}
        return r, items

    def srp_finish(self, pin, identifier=None):
        """M3 and M5 of PIN pairing after srp_m1; the receiver then trusts this
        sender's long-term key under its identifier."""
        identifier = identifier or self.identifier
        group = srp.Group("homekit")
        B = int.from_bytes(self._srp["B"], "big")
        c = srp.client(group, self._srp["salt"], b"Pair-Setup", pin.encode(), B, int.from_bytes(os.urandom(32), "big"))
        r3 = self.post("/pair-setup", tlv_encode([(T_STATE, b"\x03"), (T_PUBLIC_KEY, srp.minb(c["A"])),
                                                  (T_PROOF, c["M1"])]))
        items = tlv_decode(r3.body)
        out = {"m4_status": r3.status, "m2_ok": items.get(T_PROOF) == c["M2"], "m4_error": T_ERROR in items}
        if not out["m2_ok"]:
            return out
        K = c["K"]
        sk = hkdf(K, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")
        ltpk = raw_public(self.identity)
        x = hkdf(K, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info")
        sig = self.identity.sign(x + identifier + ltpk)
        sub = tlv_encode([(T_IDENTIFIER, identifier), (T_PUBLIC_KEY, ltpk), (T_SIGNATURE, sig)])
        sealed = ChaCha20Poly1305(sk).encrypt(label_nonce(b"PS-Msg05"), sub, None)
        r5 = self.post("/pair-setup", tlv_encode([(T_STATE, b"\x05"), (T_ENCRYPTED, sealed)]))
        items = tlv_decode(r5.body)
        out["m6_status"] = r5.status
        out["m6_ok"] = False
        if T_ENCRYPTED in items:
            m6 = tlv_decode(ChaCha20Poly1305(sk).decrypt(label_nonce(b"PS-Msg06"), items[T_ENCRYPTED], None))
            ax = hkdf(K, b"Pair-Setup-Accessory-Sign-Salt", b"Pair-Setup-Accessory-Sign-Info")
            try:
                Ed25519PublicKey.from_public_bytes(m6[T_PUBLIC_KEY]).verify(
                    m6[T_SIGNATURE], ax + m6[T_IDENTIFIER] + m6[T_PUBLIC_KEY])
                out["m6_ok"] = True
            except InvalidSignature:
                pass
            self.receiver_pk = m6[T_PUBLIC_KEY]
        self.identifier = identifier
        return out

    def pair_verify(self, identifier=None, embed_key=True, sign="valid", m1_key_len=32, skip_m1=False,
                    stop_after_m1=False):
        """TLV8 pair-verify. sign: "valid", "bad" (wrong data) or "other" (a
        key that is not the one named). Switches to frames on M4 success.
        stop_after_m1 / skip_m1 split the two round trips over two calls."""
        identifier = identifier or self.identifier
        out = {}
        eph = X25519PrivateKey.generate()
        eph_pub = raw_public(eph)
        if not skip_m1:
            key_item = (eph_pub + b"\x00" * 32)[:m1_key_len]
            r2 = self.post("/pair-verify", tlv_encode([(T_STATE, b"\x01"), (T_PUBLIC_KEY, key_item)]))
            items = tlv_decode(r2.body)
            out.update(m2_status=r2.status, m2_hex=r2.body.hex(), m2_error=T_ERROR in items)
            if T_ERROR in items or m1_key_len != 32:
                return out
            receiver_eph = items[T_PUBLIC_KEY]
            shared = eph.exchange(X25519PublicKey.from_public_bytes(receiver_eph))
            session_key = hkdf(shared, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
            sub = tlv_decode(ChaCha20Poly1305(session_key).decrypt(label_nonce(b"PV-Msg02"), items[T_ENCRYPTED], None))
            out["receiver_identifier"] = sub.get(T_IDENTIFIER, b"").decode("utf-8", "replace")
            out["m2_signature_ok"] = False
            if self.receiver_pk:
                try:
                    Ed25519PublicKey.from_public_bytes(self.receiver_pk).verify(
                        sub[T_SIGNATURE], receiver_eph + sub[T_IDENTIFIER] + eph_pub)
                    out["m2_signature_ok"] = True
                except InvalidSignature:
                    pass
            self._verify = (eph_pub, receiver_eph, shared, session_key)
            if stop_after_m1:
                return out
        elif not self._verify:
            # M3 without M1: made-up keys, as a confused sender would send.
            self._verify = (eph_pub, os.urandom(32), os.urandom(32), os.urandom(32))
        eph_pub, receiver_eph, shared, session_key = self._verify

        signer = self.identity if sign != "other" else Ed25519PrivateKey.generate()
        signed = eph_pub + identifier + receiver_eph
        if sign == "bad":
            signed = receiver_eph + identifier + eph_pub
        sub_items = [(T_IDENTIFIER, identifier), (T_SIGNATURE, signer.sign(signed))]
        if embed_key:
            sub_items.append((T_PUBLIC_KEY, raw_public(self.identity)))
        sealed = ChaCha20Poly1305(session_key).encrypt(label_nonce(b"PV-Msg03"), tlv_encode(sub_items), None)
        r4 = self.post("/pair-verify", tlv_encode([(T_STATE, b"\x03"), (T_ENCRYPTED, sealed)]))
        items = tlv_decode(r4.body)
        out.update(m4_status=r4.status, m4_hex=r4.body.hex(), m4_error=T_ERROR in items)
        if r4.status == 200 and items == {T_STATE: b"\x04"}:
            self.shared_secret = shared
            self.write_key = hkdf(shared, b"Control-Salt", b"Control-Write-Encryption-Key")
            self.read_key = hkdf(shared, b"Control-Salt", b"Control-Read-Encryption-Key")
            self.write_nonce = self.read_nonce = 0
        out["encrypted"] = self.encrypted
        out["secrets"] = {"shared": shared.hex(), "session_key": session_key.hex(),
                          "write_key": (self.write_key or b"").hex(), "read_key": (self.read_key or b"").hex()}
        return out

    def legacy_pair_verify(self):
        """The two fixed-size phases; checks the receiver's signature in the
        96-byte reply. The connection stays in plain text."""
        eph = X25519PrivateKey.generate()
        eph_pub = raw_public(eph)
        r1 = self.post("/pair-verify", b"\x01\x00\x00\x00" + eph_pub + raw_public(self.identity))
        out = {"phase1_status": r1.status, "phase1_length": len(r1.body), "phase1_hex": r1.body.hex()}
        if r1.status != 200 or len(r1.body) != 96:
            return out
        receiver_eph = r1.body[:32]
        shared = eph.exchange(X25519PublicKey.from_public_bytes(receiver_eph))
        key = hashlib.sha512(b"Pair-Verify-AES-Key" + shared).digest()[:16]
        iv = hashlib.sha512(b"Pair-Verify-AES-IV" + shared).digest()[:16]
        signature = aes_ctr(key, iv, r1.body[32:])
        out["signature_ok"] = False
        if self.receiver_pk:
            try:
                Ed25519PublicKey.from_public_bytes(self.receiver_pk).verify(signature, receiver_eph + eph_pub)
                out["signature_ok"] = True
            except InvalidSignature:
                pass
        # Phase 2: the flag, then this sender's own signature (which the
        # receiver does not read).
        own = aes_ctr(key, iv, b"\x00" * 64 + self.identity.sign(eph_pub + receiver_eph))[64:]
        r2 = self.post("/pair-verify", b"\x00\x00\x00\x00" + own)
        out.update(phase2_status=r2.status, phase2_length=len(r2.body),
                   phase2_content_length=r2.header("Content-Length"))
        self.shared_secret = shared
        out["secrets"] = {"shared": shared.hex(), "aes_key": key.hex(), "aes_iv": iv.hex()}
        return out


# ---- command line --------------------------------------------------------------------

def reply_json(r, sender):
    return {"status": r.status, "status_line": r.status_line, "headers": r.headers, "body_hex": r.body.hex(),
            "plist": describe(r.plist) if r.plist is not None else None,
            "frames_in": sender.frames_in[:], "frames_out": sender.frames_out[:]}


def run(sender, cmd):
    op = cmd["op"]
    if op == "identity":
        return {"public_key": raw_public(sender.identity).hex(), "identifier": sender.identifier.decode()}
    if op == "pair_setup_transient":
        r = sender.pair_setup_transient()
        return {"status": r.status, "receiver_pk": r.body.hex()}
    if op == "srp_m1":
        r, items = sender.srp_m1()
        return {"status": r.status, "items": {str(k): v.hex() for k, v in items.items()}}
    if op == "srp_finish":
        ident = cmd.get("identifier")
        return sender.srp_finish(cmd["pin"], ident.encode() if ident else None)
    if op == "pair_verify":
        if cmd.get("receiver_pk"):
            sender.receiver_pk = bytes.fromhex(cmd["receiver_pk"])
        ident = cmd.get("identifier")
        return sender.pair_verify(identifier=ident.encode() if ident else None,
                                  embed_key=cmd.get("embed_key", True), sign=cmd.get("sign", "valid"),
                                  m1_key_len=cmd.get("m1_key_len", 32), skip_m1=cmd.get("skip_m1", False),
                                  stop_after_m1=cmd.get("stop_after_m1", False))
    if op == "legacy_pair_verify":
        if cmd.get("receiver_pk"):
            sender.receiver_pk = bytes.fromhex(cmd["receiver_pk"])
        return sender.legacy_pair_verify()
    if op == "request":
        body = bytes.fromhex(cmd.get("body_hex", ""))
        content_type = cmd.get("content_type")
        if "plist" in cmd:
            body = plistlib.dumps(from_json(cmd["plist"]), fmt=plistlib.FMT_BINARY)
            content_type = content_type or "application/x-apple-binary-plist"
        r = sender.request(cmd["method"], cmd["path"], body, [tuple(h) for h in cmd.get("headers", [])],
                           cmd.get("protocol"), content_type, cmd.get("frame_sizes"), cmd.get("writes"))
        return reply_json(r, sender)
    if op == "setup":
        r = sender.setup(from_json(cmd["plist"]), frame_sizes=cmd.get("frame_sizes"), writes=cmd.get("writes"))
        return reply_json(r, sender)
    if op == "send_frame":
        frame = sender.seal_frame(bytes.fromhex(cmd.get("plain_hex", "")), aad=cmd.get("aad", True))
        if cmd.get("tamper"):
            frame = frame[:-1] + bytes([frame[-1] ^ 1])
        sender.send_wire(frame)
        return {"sent": len(frame)}
    if op == "send_raw":
        sender.send_wire(bytes.fromhex(cmd["hex"]))
        return {"sent": len(cmd["hex"]) // 2}
    if op == "read_reply":
        sender.sock.settimeout(cmd.get("timeout", 5))
        return reply_json(sender.read_reply(), sender)
    if op == "expect_closed":
        return {"closed": sender.wait_closed(cmd.get("timeout", 2))}
    if op == "video_keys":
        key, iv = sender.video_keys()
        return {"key": key.hex(), "iv": iv.hex()}
    if op == "derive":
        key, iv = derive_stream_keys(int(cmd["id"]), bytes.fromhex(cmd["raw_key_hex"]))
        return {"key": key.hex(), "iv": iv.hex()}
    raise ValueError("unknown op " + op)


def main():
    if sys.argv[1] == "plist":
        # stdin: JSON value (bytes as {"$data": hex}); stdout: binary plist as hex.
        print(plistlib.dumps(from_json(json.load(sys.stdin)), fmt=plistlib.FMT_BINARY).hex())
        return
    if sys.argv[1] == "describe":
        # stdin: hex of a property list; stdout: its value tree as JSON with kinds.
        print(json.dumps(describe(plistlib.loads(bytes.fromhex(sys.stdin.read().strip())))))
        return
    sender = AirPlaySender(int(sys.argv[1]), local_address=sys.argv[2] if len(sys.argv) > 2 else None)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = run(sender, json.loads(line))
        except Exception as e:  # reported to the test, which fails on it
            answer = {"error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
    sender.close()


if __name__ == "__main__":
    main()
