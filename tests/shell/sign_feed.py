#!/usr/bin/env python3
"""Signs an appcast the way the update server does: an Ed25519 signature over
the feed bytes, appended as a trailing sparkle-signatures comment.

  sign_feed.py keygen              -> "<private b64> <public b64>"
  sign_feed.py sign PRIV IN OUT    -> writes the signed feed
"""
import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

if sys.argv[1] == "keygen":
    k = Ed25519PrivateKey.generate()
    priv = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print(base64.b64encode(priv).decode(), base64.b64encode(pub).decode())
elif sys.argv[1] == "sign":
    k = Ed25519PrivateKey.from_private_bytes(base64.b64decode(sys.argv[2]))
    feed = open(sys.argv[3], "rb").read()
    sig = base64.b64encode(k.sign(feed)).decode()
    with open(sys.argv[4], "wb") as f:
        f.write(feed + ("<!-- sparkle-signatures:\nedSignature: %s\nlength: %d\n-->\n" % (sig, len(feed))).encode())
