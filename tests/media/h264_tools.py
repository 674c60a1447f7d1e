"""H.264 helpers for the video tests, independent of the program's parser.

  sps CLIP                      prints the first SPS of an Annex-B clip (hex)
  scaling CLIP OUT LISTS_JSON   writes OUT: the clip with scaling lists put
                                into every SPS (seq_scaling_matrix_present_flag
                                set); LISTS_JSON is a list of 8 or 12 entries,
                                each null (list absent) or a list of the
                                delta_scale values to write. Prints the new SPS.
"""
import json
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from mirror_sender import split_annexb, nal_type  # noqa: E402

HIGH_PROFILES = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}


def unescape(data):
    out = bytearray()
    zeros = 0
    for b in data:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def escape(data):
    out = bytearray()
    zeros = 0
    for b in data:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def to_bits(data):
    return [(byte >> (7 - i)) & 1 for byte in data for i in range(8)]


def from_bits(bits):
    bits = bits + [0] * (-len(bits) % 8)
    return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


class Reader:
    def __init__(self, bits):
        self.bits = bits
        self.pos = 0

    def u(self, n):
        v = 0
        for _ in range(n):
            v = (v << 1) | self.bits[self.pos]
            self.pos += 1
        return v

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)


def ue_bits(v):
    code = v + 1
    n = code.bit_length()
    return [0] * (n - 1) + [int(c) for c in bin(code)[2:]]


def se_bits(v):
    return ue_bits(2 * v - 1 if v > 0 else -2 * v)


def check_list(deltas, entries):
    """A list is read until it has all its entries or the next scale is 0
    ("use the default list"): the deltas must end exactly there."""
    last = nxt = 8
    for j, d in enumerate(deltas):
        if j >= entries or nxt == 0:
            raise ValueError("scaling list has too many deltas")
        nxt = (last + d + 256) % 256
        if nxt != 0:
            last = nxt
    if len(deltas) < entries and nxt != 0:
        raise ValueError("scaling list ends early")


def add_scaling_lists(sps, lists):
    rbsp_bits = to_bits(unescape(sps[1:]))
    r = Reader(rbsp_bits)
    profile = r.u(8)
    if profile not in HIGH_PROFILES:
        raise ValueError("profile %d has no scaling lists" % profile)
    r.u(16)
    r.ue()
    chroma = r.ue()
    if chroma == 3:
        r.u(1)
    r.ue()
    r.ue()
    r.u(1)
    flag_pos = r.pos
    if r.u(1) != 0:
        raise ValueError("the SPS already has scaling lists")
    if len(lists) != (12 if chroma == 3 else 8):
        raise ValueError("wrong number of lists for chroma_format_idc %d" % chroma)
    stop = len(rbsp_bits) - 1 - rbsp_bits[::-1].index(1)
    body = rbsp_bits[:flag_pos] + [1]
    for index, deltas in enumerate(lists):
        if deltas is not None:
            check_list(deltas, 16 if index < 6 else 64)
        if deltas is None:
            body.append(0)
            continue
        body.append(1)
        for d in deltas:
            body += se_bits(d)
    body += rbsp_bits[flag_pos + 1:stop] + [1]
    return sps[:1] + escape(from_bits(body))


def replace_sps(data, new_sps):
    out = b""
    for nal in split_annexb(data):
        out += b"\x00\x00\x00\x01" + (new_sps if nal_type(nal) == 7 else nal)
    return out


def main():
    cmd = sys.argv[1]
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    sps = next(n for n in split_annexb(data) if nal_type(n) == 7)
    if cmd == "sps":
        print(sps.hex())
    elif cmd == "scaling":
        new_sps = add_scaling_lists(sps, json.loads(sys.argv[4]))
        with open(sys.argv[3], "wb") as f:
            f.write(replace_sps(data, new_sps))
        print(new_sps.hex())
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
