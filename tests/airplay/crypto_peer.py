"""Independent reference for the crypto tests: reads a JSON list of cases on
stdin and prints a JSON list of hexadecimal results computed with Python's
`cryptography` package."""
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def unhex(value):
    return None if value is None else bytes.fromhex(value)


def run(case):
    op = case["op"]
    if op == "hkdf":
        salt = unhex(case["salt"])
        return HKDF(algorithm=hashes.SHA512(), length=case["length"], salt=salt or None,
                    info=unhex(case["info"]) or b"").derive(unhex(case["ikm"])).hex()
    if op == "gcm_encrypt":
        return AESGCM(unhex(case["key"])).encrypt(unhex(case["iv"]), unhex(case["data"]), None).hex()
    if op == "chacha_encrypt":
        return ChaCha20Poly1305(unhex(case["key"])).encrypt(unhex(case["nonce"]), unhex(case["data"]),
                                                            unhex(case["aad"]) or None).hex()
    raise ValueError(op)


print(json.dumps([run(c) for c in json.load(sys.stdin)]))
