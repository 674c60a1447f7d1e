"""SRP-6a as the receiver's two pairing flavours define it, written for the
tests with hashlib and Python integers only.

  homekit: SHA-512, RFC 5054 3072-bit group, g = 5, 16-byte salt hashed as
           sent, B sent padded to 384 bytes, K = H(MIN(S)).
  legacy:  SHA-1, RFC 5054 2048-bit group, g = 2, salt in minimal form,
           B sent minimal, K = SHA1(MIN(S) 00000000) | SHA1(MIN(S) 00000001).
Both: x = H(salt, H(user ":" password)), k = H(PAD(N), PAD(g)),
u = H(PAD(A), PAD(B)), M1 = H(H(N) xor H(g), H(user), salt, MIN(A), MIN(B), K),
M2 = H(MIN(A), M1, K).

  python3 srp_reference.py exchange   stdin: JSON {group, user, password,
      salt_hex, b_hex, a_hex}; prints every value of one exchange as hex.
  python3 srp_reference.py find       stdin: JSON {group, user, password,
      salt_hex, want: "B"|"S", a_hex?}; prints {b_hex} (want B) or {a_hex}
      (want S, for the given b_hex) whose padded B or S starts with a zero byte.
"""
import hashlib
import json
import sys

N3072 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF", 16)
N2048 = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73", 16)


class Group:
    def __init__(self, name):
        self.name = name
        if name == "homekit":
            self.N, self.g, self.hash, self.pad_len = N3072, 5, hashlib.sha512, 384
        elif name == "legacy":
            self.N, self.g, self.hash, self.pad_len = N2048, 2, hashlib.sha1, 256
        else:
            raise ValueError(name)

    def H(self, *parts):
        h = self.hash()
        for p in parts:
            h.update(p)
        return h.digest()

    def pad(self, x):
        return x.to_bytes(self.pad_len, "big")

    def salt_form(self, salt):
        # homekit hashes all 16 bytes as sent; legacy the minimal form
        return salt if self.name == "homekit" else minb(int.from_bytes(salt, "big"))

    def session_key(self, S):
        if self.name == "homekit":
            return self.H(minb(S))
        return self.H(minb(S), b"\0\0\0\0") + self.H(minb(S), b"\0\0\0\1")

    def x(self, salt, user, password):
        return int.from_bytes(self.H(self.salt_form(salt), self.H(user + b":" + password)), "big")

    def k(self):
        return int.from_bytes(self.H(self.pad(self.N), self.pad(self.g)), "big")

    def u(self, A, B):
        return int.from_bytes(self.H(self.pad(A), self.pad(B)), "big")

    def m1(self, user, salt, A, B, K):
        hn, hg = self.H(minb(self.N)), self.H(minb(self.g))
        return self.H(bytes(a ^ b for a, b in zip(hn, hg)), self.H(user), self.salt_form(salt), minb(A), minb(B), K)

    def m2(self, A, M1, K):
        return self.H(minb(A), M1, K)

    def B(self, salt, user, password, b):
        v = pow(self.g, self.x(salt, user, password), self.N)
        return (self.k() * v + pow(self.g, b, self.N)) % self.N

    def B_sent(self, B):
        return self.pad(B) if self.name == "homekit" else minb(B)


def minb(x):
    return x.to_bytes(max(1, (x.bit_length() + 7) // 8), "big")


def client(group, salt, user, password, B, a):
    """What a sender computes from the challenge: A, M1, K and the rest."""
    A = pow(group.g, a, group.N)
    u = group.u(A, B)
    x = group.x(salt, user, password)
    S = pow((B - group.k() * pow(group.g, x, group.N)) % group.N, a + u * x, group.N)
    K = group.session_key(S)
    M1 = group.m1(user, salt, A, B, K)
    return {"A": A, "u": u, "x": x, "S": S, "K": K, "M1": M1, "M2": group.m2(A, M1, K)}


def exchange(p):
    g = Group(p["group"])
    user, password = p["user"].encode(), p["password"].encode()
    salt = bytes.fromhex(p["salt_hex"])
    b = int(p["b_hex"], 16)
    B = g.B(salt, user, password, b)
    c = client(g, salt, user, password, B, int(p["a_hex"], 16))
    return {
        "B": g.B_sent(B).hex(), "A": minb(c["A"]).hex(), "A_pad": g.pad(c["A"]).hex(),
        "u": minb(c["u"]).hex(), "x": minb(c["x"]).hex(), "S": minb(c["S"]).hex(), "S_pad": g.pad(c["S"]).hex(),
        "K": c["K"].hex(), "M1": c["M1"].hex(), "M2": c["M2"].hex(),
    }


def find(p):
    g = Group(p["group"])
    user, password = p["user"].encode(), p["password"].encode()
    salt = bytes.fromhex(p["salt_hex"])
    kv = g.k() * pow(g.g, g.x(salt, user, password), g.N)
    B = g.B(salt, user, password, int(p["b_hex"], 16)) if p["want"] == "S" else None
    for i in range(1, 100000):
        candidate = int.from_bytes(hashlib.sha256(b"seed-%d" % i).digest(), "big") | (1 << 255)
        if p["want"] == "B":
            if g.pad((kv + pow(g.g, candidate, g.N)) % g.N)[0] == 0:
                return {"b_hex": "%064x" % candidate}
        elif g.pad(client(g, salt, user, password, B, candidate)["S"])[0] == 0:
            return {"a_hex": "%064x" % candidate}
    raise SystemExit("nothing found")


if __name__ == "__main__":
    params = json.load(sys.stdin)
    print(json.dumps({"exchange": exchange, "find": find}[sys.argv[1]](params)))
