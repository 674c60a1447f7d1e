"""Independent peer for the AirPlay tests, built on Python's plistlib and raw
sockets.

  describe          stdin: hexadecimal bytes of a property list; prints the
                    value tree as JSON with explicit kinds.
  make              prints {name: hexadecimal binary plist} for the fixtures
                    below, written by plistlib.
  client PORT       stdin: JSON list of requests {raw_hex} or {method, path,
                    protocol, headers: [[name, value]], body_hex}; sends them
                    one after another on one connection and prints a JSON list
                    of replies {status_line, headers, body_hex, plist}.
"""
import datetime
import json
import plistlib
import socket
import sys


def describe(value):
    # bool before int: bool is an int subclass in Python.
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
        return {"kind": "dict", "keys": list(value.keys()),
                "items": {k: describe(v) for k, v in value.items()}}
    if isinstance(value, list):
        return {"kind": "array", "items": [describe(v) for v in value]}
    return {"kind": type(value).__name__}


def binary(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False).hex()


def fixtures():
    shared = b"\x01\x02\x03"
    return {
        "all_kinds": binary({
            "str": "AirPlay",
            "unicode": "Wohnzimmer \u00fcber \u2603",
            "int": 44100,
            "big": 2**63 + 5,
            "negative": -2,
            "real": -30.0,
            "true": True,
            "false": False,
            "data": b"\x00\xff\x10",
            "empty_data": b"",
            "array": [1, "two", 3.5, False, [b"x"]],
            "dict": {"inner": {"deep": 7}},
            # plistlib writes the same bytes object once and refers to it twice
            "shared_a": shared,
            "shared_b": shared,
        }),
        "root_array": binary([1, 2, 3]),
        "date_deep": binary({"a": [1, [2, datetime.datetime(2024, 5, 1, 12, 0, 0)]]}),
        "uid": binary({"u": plistlib.UID(3)}),
        "xml": plistlib.dumps({"a": 1}, fmt=plistlib.FMT_XML).hex(),
        "real_44100": binary({"sr": 44100.0, "neg": -1.5, "huge": 1e30, "text": "44100"}),
        "teardown_video": binary({"streams": [{"type": 110}]}),
    }


def read_reply(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        value = value.lstrip(" ")
        headers.append([name, value])
        if name.lower() == "content-length":
            length = int(value)
    while len(buf) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    body, buf = buf[:length], buf[length:]
    reply = {"status_line": lines[0], "headers": headers, "body_hex": body.hex(), "plist": None}
    if body.startswith(b"bplist00"):
        reply["plist"] = describe(plistlib.loads(body))
    return reply, buf


def client(port, requests):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    replies = []
    buf = b""
    for req in requests:
        if "raw_hex" in req:
            data = bytes.fromhex(req["raw_hex"])
        else:
            body = bytes.fromhex(req.get("body_hex", ""))
            lines = ["%s %s %s" % (req["method"], req["path"], req.get("protocol", "HTTP/1.1"))]
            lines += ["%s: %s" % (k, v) for k, v in req.get("headers", [])]
            if body:
                lines.append("Content-Length: %d" % len(body))
            data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        sock.sendall(data)
        reply, buf = read_reply(sock, buf)
        replies.append(reply)
        if reply is None:
            break
    sock.close()
    return replies


def main():
    mode = sys.argv[1]
    if mode == "describe":
        data = bytes.fromhex(sys.stdin.read().strip())
        print(json.dumps(describe(plistlib.loads(data))))
    elif mode == "make":
        print(json.dumps(fixtures()))
    elif mode == "client":
        print(json.dumps(client(int(sys.argv[2]), json.load(sys.stdin))))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
