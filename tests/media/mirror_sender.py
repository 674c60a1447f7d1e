"""Scripted screen-mirroring sender for the video tests, written from the
stream format alone (Python's hashlib and cryptography, raw sockets).

As a module it offers the pieces a sender needs:
  derive_stream_keys(stream_connection_id, raw_key) -> (key, iv)
                                            (airplay_sender's, re-exported)
  split_annexb(data) -> [nal, ...]          NAL units of an Annex-B stream
  access_units(nals) -> [AccessUnit, ...]   grouped into access units
  avcc_record(sps, pps) -> bytes            codec packet payload
  packet_header(...) -> 128 bytes
  MirrorSender                              one connection to a receiver
  expected_units(clip) -> [(bytes, idr)]    what a receiver must emit for a clip

As a program:
  derive ID RAWKEY_HEX        prints {"key": hex, "iv": hex}
  run SCRIPT.json             runs a list of actions (see run_script) and
                              prints one JSON event per line
  check CLIP EMITTED          compares what a receiver emitted (records of
                              u32 length, u8 idr flag, bytes) with the clip;
                              prints a JSON report
"""
import json
import os
import select
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The stream keys are derived in one place, beside the SETUP that sends them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "airplay"))
from airplay_sender import derive_stream_keys  # noqa: E402,F401

HEADER_SIZE = 128
TYPE_VIDEO = 0
TYPE_CODEC = 1
TYPE_HEARTBEAT = 2
TYPE_REPORT = 5
OPTION_IDR = 0x10
OPTION_OTHER = 0x11
START_CODE = b"\x00\x00\x00\x01"


def split_annexb(data):
    """NAL units of an Annex-B byte stream, without start codes."""
    nals = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        start = i + 3
        nxt = data.find(b"\x00\x00\x01", start)
        end = len(data) if nxt < 0 else nxt
        nal = data[start:end]
        # Zero bytes before the next start code belong to it (4-byte start
        # codes, trailing_zero_8bits).
        while nal.endswith(b"\x00"):
            nal = nal[:-1]
        if nal:
            nals.append(nal)
        i = nxt
    return nals


def nal_type(nal):
    return nal[0] & 0x1F


class AccessUnit:
    def __init__(self):
        self.nals = []

    @property
    def idr(self):
        return any(nal_type(n) == 5 for n in self.nals)

    @property
    def has_vcl(self):
        return any(nal_type(n) in (1, 5) for n in self.nals)

    def parameter_sets(self):
        sps = [n for n in self.nals if nal_type(n) == 7]
        pps = [n for n in self.nals if nal_type(n) == 8]
        return (sps[-1] if sps else None, pps[-1] if pps else None)

    def payload_nals(self):
        """What a sender streams: everything but delimiters and parameter
        sets, which travel in codec packets."""
        return [n for n in self.nals if nal_type(n) not in (7, 8, 9)]


def access_units(nals):
    units = []
    current = AccessUnit()
    for nal in nals:
        t = nal_type(nal)
        first_slice = t in (1, 5) and len(nal) > 1 and (nal[1] & 0x80)
        starts_new = current.has_vcl and (t in (6, 7, 8, 9) or first_slice)
        if starts_new:
            units.append(current)
            current = AccessUnit()
        current.nals.append(nal)
    if current.nals:
        units.append(current)
    return units


def avcc_record(sps, pps):
    return (bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps
            + bytes([1]) + struct.pack(">H", len(pps)) + pps)


def avcc_payload(nals):
    return b"".join(struct.pack(">I", len(n)) + n for n in nals)


def packet_header(payload_size, ptype, option=0, width=0.0, height=0.0,
                  source_width=None, source_height=None, timestamp=0):
    h = bytearray(HEADER_SIZE)
    struct.pack_into("<IBB", h, 0, payload_size, ptype, option)
    struct.pack_into("<Q", h, 8, timestamp)
    struct.pack_into("<ff", h, 16, float(width if source_width is None else source_width),
                     float(height if source_height is None else source_height))
    struct.pack_into("<ff", h, 56, float(width), float(height))
    return bytes(h)


class MirrorSender:
    """One mirroring connection. Video payloads are encrypted with one
    AES-128-CTR keystream that runs on from packet to packet."""

    def __init__(self):
        self.sock = None
        self.cipher = None
        self.timestamp = 0

    def connect(self, port, host="127.0.0.1", source=None, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def set_keys(self, key, iv):
        self.cipher = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_packet(self, ptype, payload, option=0, width=0.0, height=0.0, declared_size=None,
                    split_at=None, pause_ms=0):
        """split_at: send that many bytes of the packet, pause, then the rest."""
        size = len(payload) if declared_size is None else declared_size
        self.timestamp += 1
        data = packet_header(size, ptype, option, width, height, timestamp=self.timestamp) + payload
        if split_at is None:
            self.send_raw(data)
        else:
            self.send_raw(data[:split_at])
            time.sleep(pause_ms / 1000.0)
            self.send_raw(data[split_at:])

    def send_codec(self, sps, pps, width=0.0, height=0.0):
        self.send_packet(TYPE_CODEC, avcc_record(sps, pps), 0, width, height)

    def send_video(self, nals, idr, option=None, encrypt=True, payload=None, split_at=None, pause_ms=0):
        data = avcc_payload(nals) if payload is None else payload
        if encrypt and self.cipher is not None:
            data = self.cipher.update(data)
        self.send_packet(TYPE_VIDEO, data, (OPTION_IDR if idr else OPTION_OTHER) if option is None else option,
                         split_at=split_at, pause_ms=pause_ms)

    def stream_clip(self, path, sizes=(), limit=None, fps=None, on_unit=None):
        """Streams a clip the way a phone does: a codec packet whenever the
        parameter sets change, then every access unit as a video packet.
        With fps, units leave on that schedule (else as fast as possible);
        on_unit(index) is called right before each unit is sent."""
        with open(path, "rb") as f:
            units = access_units(split_annexb(f.read()))
        sent_sets = None
        size_index = -1
        count = 0
        start = time.monotonic()
        for au in units:
            sps, pps = au.parameter_sets()
            if sps is not None and pps is not None and (sps, pps) != sent_sets:
                size_index += 1
                w, h = sizes[size_index] if size_index < len(sizes) else (0, 0)
                self.send_codec(sps, pps, w, h)
                sent_sets = (sps, pps)
            if not au.has_vcl:
                continue
            if fps:
                delay = start + count / float(fps) - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            if on_unit is not None:
                on_unit(count)
            self.send_video(au.payload_nals(), au.idr)
            count += 1
            if limit is not None and count >= limit:
                break
        return count

    def wait_closed(self, within_ms):
        """True when the receiver closes the connection within the time."""
        deadline = time.monotonic() + within_ms / 1000.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return False
            try:
                if self.sock.recv(4096) == b"":
                    return True
            except (ConnectionResetError, BrokenPipeError):
                return True

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def expected_units(path):
    """What a receiver must emit for a clip streamed by stream_clip: every
    access unit in Annex-B with 4-byte start codes, IDR units led by the
    parameter sets in force."""
    with open(path, "rb") as f:
        units = access_units(split_annexb(f.read()))
    out = []
    sps = pps = None
    for au in units:
        s, p = au.parameter_sets()
        if s is not None and p is not None:
            sps, pps = s, p
        if not au.has_vcl:
            continue
        data = b""
        if au.idr and sps is not None:
            data += START_CODE + sps + START_CODE + pps
        data += b"".join(START_CODE + n for n in au.payload_nals())
        out.append((data, au.idr))
    return out


def read_emitted(path):
    records = []
    with open(path, "rb") as f:
        blob = f.read()
    pos = 0
    while pos + 5 <= len(blob):
        length, idr = struct.unpack_from("<IB", blob, pos)
        pos += 5
        records.append((blob[pos:pos + length], bool(idr)))
        pos += length
    return records


def check(clip, emitted_path):
    want = expected_units(clip)
    got = read_emitted(emitted_path)
    report = {
        "expected_frames": len(want),
        "emitted_frames": len(got),
        "sizes_match": [len(w[0]) for w in want] == [len(g[0]) for g in got],
        "idr_flags_match": [w[1] for w in want] == [g[1] for g in got],
        "nal_types_match": ([[nal_type(n) for n in split_annexb(w[0])] for w in want]
                            == [[nal_type(n) for n in split_annexb(g[0])] for g in got]),
        "bytes_match": [w[0] for w in want] == [g[0] for g in got],
        "first_mismatch": None,
        "nal_types": [[nal_type(n) for n in split_annexb(g[0])] for g in got[:3]],
    }
    for i, (w, g) in enumerate(zip(want, got)):
        if w != g:
            report["first_mismatch"] = i
            break
    return report


def run_script(actions, out=sys.stdout):
    """Actions (dicts with "op"):
      connect {port, host?, source?}     keys {key, iv} (hex)
      codec {sps, pps, width?, height?} or {payload, width?, height?} (hex)
      video {units: [hex], idr, option?, encrypt?, split_at?, pause_ms?}
            or {payload: hex, ...}
      packet {type, option?, payload?: hex, size?: zero bytes, declared_size?}
      raw {hex}          sleep {ms}          wait_line (a line on stdin)
      mark {name}        prints {"event": "mark", "name": name}
      clip {path, sizes?: [[w, h]], limit?}
      expect_closed {within_ms}            close
    Events printed: {"event": "closed", "value": bool} for expect_closed,
    {"event": "clip", "units": n}, {"event": "error", "text": ...} and
    {"event": "done"}."""
    sender = MirrorSender()

    def emit(obj):
        out.write(json.dumps(obj) + "\n")
        out.flush()

    try:
        for a in actions:
            op = a["op"]
            if op == "connect":
                sender.close()
                sender.connect(a["port"], a.get("host", "127.0.0.1"), a.get("source"))
                emit({"event": "connected"})
            elif op == "keys":
                sender.set_keys(bytes.fromhex(a["key"]), bytes.fromhex(a["iv"]))
            elif op == "codec":
                if "payload" in a:
                    sender.send_packet(TYPE_CODEC, bytes.fromhex(a["payload"]), 0,
                                       a.get("width", 0.0), a.get("height", 0.0))
                else:
                    sender.send_codec(bytes.fromhex(a["sps"]), bytes.fromhex(a["pps"]),
                                      a.get("width", 0.0), a.get("height", 0.0))
            elif op == "video":
                payload = bytes.fromhex(a["payload"]) if "payload" in a else None
                units = [bytes.fromhex(u) for u in a.get("units", [])]
                sender.send_video(units, a.get("idr", False), a.get("option"), a.get("encrypt", True), payload,
                                  a.get("split_at"), a.get("pause_ms", 0))
            elif op == "packet":
                payload = bytes.fromhex(a["payload"]) if "payload" in a else bytes(a.get("size", 0))
                sender.send_packet(a["type"], payload, a.get("option", 0), a.get("width", 0.0),
                                   a.get("height", 0.0), a.get("declared_size"))
            elif op == "raw":
                sender.send_raw(bytes.fromhex(a["hex"]))
            elif op == "sleep":
                time.sleep(a["ms"] / 1000.0)
            elif op == "mark":
                emit({"event": "mark", "name": a["name"]})
            elif op == "wait_line":
                sys.stdin.readline()
            elif op == "clip":
                n = sender.stream_clip(a["path"], [tuple(s) for s in a.get("sizes", [])], a.get("limit"))
                emit({"event": "clip", "units": n})
            elif op == "expect_closed":
                emit({"event": "closed", "value": sender.wait_closed(a["within_ms"])})
            elif op == "close":
                sender.close()
            else:
                raise ValueError("unknown action " + op)
    except (OSError, ValueError) as e:
        emit({"event": "error", "text": "%s: %s" % (type(e).__name__, e)})
    finally:
        sender.close()
    emit({"event": "done"})


def main():
    cmd = sys.argv[1]
    if cmd == "derive":
        key, iv = derive_stream_keys(int(sys.argv[2]), bytes.fromhex(sys.argv[3]))
        print(json.dumps({"key": key.hex(), "iv": iv.hex()}))
    elif cmd == "run":
        with open(sys.argv[2]) as f:
            run_script(json.load(f))
    elif cmd == "check":
        print(json.dumps(check(sys.argv[2], sys.argv[3])))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
