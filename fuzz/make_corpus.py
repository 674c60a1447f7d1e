"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from
the messages the tests send: the scripted AirPlay sender's requests and
pairing messages, plistlib's SETUP bodies, the mirroring sender's packets of
clips made by ffmpeg (libx264), RTP packets of tones encoded by ffmpeg, and
timing packets; and from the files of the capture-and-review side: session
folders (session.json, recap.json, pictures and the links and FIFOs a
folder from elsewhere may hold), project.json, clicks.json, ffprobe's JSON
of clips made by ffmpeg and ffmpeg's own filter list. Each seed is laid out the way its target reads its input
(see the comment at the top of each target).

  /usr/bin/python3 fuzz/make_corpus.py [network] [media] [capture_review]
                                              (from the source folder; all
                                              parts when none is named)

Needs ffmpeg and ffprobe. Keys are fixed, so the output is the same on every
run except where ffmpeg's encoders change.
"""
import hashlib
import json
import os
import plistlib
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "airplay"))
sys.path.insert(0, os.path.join(ROOT, "tests", "media"))

import airplay_sender as aps  # noqa: E402
import mirror_sender as ms  # noqa: E402
import rtp_sender  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

CORPUS = os.path.join(ROOT, "fuzz", "corpus")

# The harnesses' fixed keys (fuzz_mirror_stream.cpp, fuzz_rtp_audio.cpp).
MIRROR_KEY = bytes([0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F])
MIRROR_IV = bytes([0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F])
AUDIO_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
AUDIO_IV = bytes.fromhex("000102030405060708090a0b0c0d0e0f")


def seed(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def record(data):
    return struct.pack("<H", len(data)) + data


def deterministic(label, n=32):
    return hashlib.sha256(label.encode()).digest()[:n]


class Requests(aps.AirPlaySender):
    """The scripted sender's request bytes without a connection."""

    def __init__(self):  # no socket
        self.cseq = 0


def plist(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)


# ---- control plane ---------------------------------------------------------------

def setup_bodies():
    v = aps.AirPlaySender.video_stream
    a = aps.AirPlaySender.audio_stream
    ekey = deterministic("ekey", 16)
    eiv = deterministic("eiv", 16)
    return {
        "phase1_mirroring": {"isScreenMirroringSession": True, "timingPort": 7011, "name": "iPhone",
                             "sessionUUID": "5B1A5D5E-0000-4000-8000-000000000001", "timingProtocol": "NTP",
                             "ekey": ekey, "eiv": eiv, "deviceID": "AA:BB:CC:DD:EE:FF", "model": "iPhone14,2"},
        "phase1_audio_only": {"timingProtocol": "None"},
        "phase2_video": {"streams": [v(1234, ekey=ekey, eiv=eiv)]},
        "phase2_video_max_id": {"streams": [v(2**64 - 1)], "ekey": ekey, "eiv": eiv},
        "phase2_audio": {"streams": [a(ct=8, sr=44100, sc=2, spf=480, shk=deterministic("shk", 16),
                                       shiv=deterministic("shiv", 16))]},
        "phase2_alac": {"streams": [a(ct=2, sr=44100, sc=2, spf=352)]},
        "phase2_both": {"streams": [v(77, ekey=ekey, eiv=eiv), a(ct=4, sr=48000.7, sc=1, spf=1024)]},
        "wrapped_ekey": {"streams": [v(5)], "ekey": deterministic("wrapped", 72), "eiv": eiv},
        "odd_values": {"timingPort": 70000, "isScreenMirroringSession": True,
                       "streams": [a(ct=2**40, sr=-1, sc=999, spf=0), {"type": 42}, 17, "x"]},
        # The finding: a UTF-16 string holding U+0000 made libplist abort.
        "nul_in_utf16_name": {"name": "iPh\u014dne\x00", "streams": [{"type": 110}]},
    }


def control_requests():
    r = Requests()
    body = plist(setup_bodies()["phase2_both"])
    m1 = aps.tlv_encode([(aps.T_STATE, b"\x01"), (aps.T_PUBLIC_KEY, deterministic("x25519"))])
    return {
        "info": r.request_bytes("GET", "/info"),
        "info_plist": r.request_bytes("GET", "/info", plist({"qualifier": ["txtAirPlay"], "name": "Phone"}),
                                      content_type="application/x-apple-binary-plist"),
        "server_info": r.request_bytes("GET", "/server-info"),
        "options": r.request_bytes("OPTIONS", "*"),
        "setup_rtsp_url": r.request_bytes("SETUP", "rtsp://192.168.1.20/3412", body,
                                          content_type="application/x-apple-binary-plist"),
        "setup_phase1": r.request_bytes("SETUP", "rtsp://10.0.0.2/1", plist(setup_bodies()["phase1_mirroring"])),
        "record": r.request_bytes("RECORD", "rtsp://10.0.0.2/1"),
        "volume": r.request_bytes("SET_PARAMETER", "rtsp://10.0.0.2/1", b"volume: -11.5\r\n",
                                  content_type="text/parameters"),
        "teardown_video": r.request_bytes("TEARDOWN", "rtsp://10.0.0.2/1", plist({"streams": [{"type": 110}]})),
        "teardown": r.request_bytes("TEARDOWN", "rtsp://10.0.0.2/1"),
        "feedback": r.request_bytes("POST", "/feedback"),
        "pair_setup_m1": r.request_bytes("POST", "/pair-setup", aps.tlv_encode([(0, b"\x00"), (aps.T_STATE, b"\x01")])),
        "pair_setup_transient": r.request_bytes("POST", "/pair-setup", deterministic("ed25519")),
        "pair_pin_start": r.request_bytes("POST", "/pair-pin-start"),
        "pair_setup_pin": r.request_bytes("POST", "/pair-setup-pin", plist({"method": "pin", "user": "ABCDEF"})),
        "pair_verify_m1": r.request_bytes("POST", "/pair-verify", m1),
        "pair_verify_legacy": r.request_bytes("POST", "/pair-verify", b"\x01\x00\x00\x00" + deterministic("a") +
                                              deterministic("b")),
        "play": r.request_bytes("POST", "/play", plist({"Content-Location": "http://10.0.0.2/v.mp4?t=1",
                                                        "Start-Position": 0.0})),
        "get_property": r.request_bytes("POST", "/getProperty?playbackAccessLog", b""),
        "set_property": r.request_bytes("PUT", "/setProperty?forwardEndTime", plist({"value": {"x": 1}})),
        "scrub_rate": r.request_bytes("POST", "/scrub?position=1.5") + r.request_bytes("POST", "/rate?value=1.0"),
        "audio_mode": r.request_bytes("POST", "/audioMode", plist({"audioMode": "default"})),
        "pipelined": r.request_bytes("GET", "/info") + r.request_bytes("GET_PARAMETER", "rtsp://x/1") +
        r.request_bytes("FLUSH", "rtsp://x/1")[:20],
        "lower_case_headers": b"POST /command HTTP/1.1\r\ncontent-length: 3\r\ncseq: 9\r\n\r\nabc",
        "big_content_length": b"POST /action HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
    }


def control_plane():
    requests = control_requests()
    for name, data in requests.items():
        seed("fuzz_request_framing", name, b"\x00\x00" + data)
        seed("fuzz_control_plain", name, b"\x00" + data)
    seed("fuzz_request_framing", "small_limits", b"\x41\x07" + requests["setup_rtsp_url"])
    seed("fuzz_request_framing", "split_reads", b"\x00\x99" + requests["pipelined"])
    seed("fuzz_control_plain", "pin_mode_pairing", b"\x01" + requests["pair_pin_start"] + requests["pair_setup_m1"])
    seed("fuzz_control_plain", "split_reads", b"\x8e" + requests["info"] + requests["setup_phase1"])

    # Encrypted channel: operation, record, frame size.
    def framed(op, data, frame_size=1024):
        return bytes([op]) + record(data) + struct.pack("<H", frame_size - 1)
    for name in ("info", "setup_rtsp_url", "record", "volume", "teardown_video", "pair_verify_m1", "pipelined"):
        seed("fuzz_control_encrypted", name, b"\x00" + framed(0, requests[name]))
    seed("fuzz_control_encrypted", "small_frames", b"\x00" + framed(0, requests["setup_phase1"], 7))
    seed("fuzz_control_encrypted", "no_aad", b"\x00" + framed(4, requests["info"]))
    seed("fuzz_control_encrypted", "empty_frame_then_request",
         b"\x01" + bytes([3]) + record(b"") + framed(0, requests["record"]))
    seed("fuzz_control_encrypted", "damaged",
         b"\x00" + framed(0, requests["info"]) + bytes([2]) + record(requests["options"]) + b"\x05\x00\x33\x01")
    seed("fuzz_control_encrypted", "raw_garbage", b"\x00" + bytes([1]) + record(b"\x10\x00" + b"\x00" * 40))

    # Property lists.
    for name, body in setup_bodies().items():
        seed("fuzz_bplist", "setup_" + name, plist(body))
    seed("fuzz_bplist", "pin_msg1", plist({"method": "pin", "user": "366B4165DD64AD3A"}))
    seed("fuzz_bplist", "pin_msg2", plist({"pk": deterministic("A", 256), "proof": deterministic("M1", 20)}))
    seed("fuzz_bplist", "pin_msg3", plist({"epk": deterministic("epk"), "authTag": deterministic("tag", 16)}))
    seed("fuzz_bplist", "every_kind", plist({"d": {"a": [1, 2.5, True, b"\x00\x01", "t\u00e9xt", {"n": 2**63}]},
                                             "neg": -5, "big": 2**64 - 1, "real": float("nan"), "f": False}))
    shared = plistlib.dumps({"x": ["same"] * 30, "y": ["same"] * 30}, fmt=plistlib.FMT_BINARY)
    seed("fuzz_bplist", "shared_references", shared)

    # TLV8.
    a384 = deterministic("A", 32) * 12
    seed("fuzz_tlv8", "srp_m1", aps.tlv_encode([(0, b"\x00"), (aps.T_STATE, b"\x01")]))
    seed("fuzz_tlv8", "srp_m3_fragmented", aps.tlv_encode([(aps.T_STATE, b"\x03"), (aps.T_PUBLIC_KEY, a384),
                                                          (aps.T_PROOF, deterministic("M1", 64))]))
    seed("fuzz_tlv8", "verify_m2", aps.tlv_encode([(aps.T_STATE, b"\x02"), (aps.T_PUBLIC_KEY, deterministic("pk")),
                                                  (aps.T_ENCRYPTED, deterministic("enc", 32) * 3)]))
    seed("fuzz_tlv8", "error", bytes([6, 1, 4, 7, 1, 2]))
    seed("fuzz_tlv8", "empty_value_and_trailing_byte", bytes([1, 0, 6, 1, 3, 9]))

    # Pair-setup: flags, then operation and record.
    def msg(op, data):
        return bytes([op]) + record(data)
    pin_m1 = plist({"method": "pin", "user": "366B4165DD64AD3A"})
    seed("fuzz_pair_setup", "transient", b"\x00" + msg(0, deterministic("ed25519")))
    seed("fuzz_pair_setup", "srp_m1_m3", b"\x01" + msg(3, b"") + msg(3 | 4, a384 + deterministic("M1", 64)))
    seed("fuzz_pair_setup", "srp_m1_m5", b"\x00" + msg(0, aps.tlv_encode([(aps.T_STATE, b"\x01")])) +
         msg(3 | 8, deterministic("sealed", 32) * 3))
    seed("fuzz_pair_setup", "pin_flow", b"\x00" + msg(2, b"") + msg(1, pin_m1) +
         msg(1, plist({"pk": deterministic("A", 32) * 8, "proof": deterministic("M1", 20)})) +
         msg(1, plist({"epk": deterministic("epk"), "authTag": deterministic("tag", 16)})))
    seed("fuzz_pair_setup", "pin_without_start", b"\x01" + msg(1, pin_m1))
    seed("fuzz_pair_setup", "wrong_pins", b"\x01" + msg(3, b"") + msg(3 | 4, a384 + b"\x01" * 64) * 5)

    # Pair-verify: flags, then operation and record.
    seed("fuzz_pair_verify", "signed_then_setup", b"\x01" + msg(1, b"\x05") + msg(3, b"") + msg(5, b"") + msg(6, b""))
    seed("fuzz_pair_verify", "open_unsigned", b"\x00" + msg(1, b"\x09") +
         msg(2, aps.tlv_encode([(aps.T_IDENTIFIER, b"someone"), (aps.T_SIGNATURE, b"\x00" * 64)])) + msg(5, b""))
    seed("fuzz_pair_verify", "other_identifier", b"\x01" + msg(1, b"\x01") + msg(3 | 8 | 32, b"not-the-controller") +
         msg(5, b""))
    seed("fuzz_pair_verify", "own_key_signature", b"\x01" + msg(1, b"\x02") + msg(3 | 16, b""))
    seed("fuzz_pair_verify", "legacy", b"\x01" + msg(4, deterministic("x")) + msg(4 | 8, b"") + msg(6, b""))
    seed("fuzz_pair_verify", "raw_m1", b"\x00" + msg(0, aps.tlv_encode([(aps.T_STATE, b"\x01"),
                                                                      (aps.T_PUBLIC_KEY, deterministic("pk"))])) +
         msg(7, aps.tlv_encode([(aps.T_STATE, b"\x03"), (aps.T_ENCRYPTED, deterministic("e", 20))])))

    # SETUP: flags, then operation and record (raw bodies; a TEARDOWN body after when asked).
    for i, (name, body) in enumerate(setup_bodies().items()):
        seed("fuzz_setup", name, bytes([i & 0x0F]) + msg(1, plist(body)))
    seed("fuzz_setup", "phase1_then_phase2", b"\x04" + msg(1, plist(setup_bodies()["phase1_mirroring"])) +
         msg(1 | 2, plist(setup_bodies()["phase2_both"])) + record(plist({"streams": [{"type": 96}]})) +
         msg(1, plist(setup_bodies()["phase2_video"])))
    seed("fuzz_setup", "grammar", b"\x06" + msg(0, bytes([3, 7, 6, 3, 8, 0x80 | 0, 8, 3, 0x10 | 8, 1, 4, 0x80, 0xAA])))


# ---- media -----------------------------------------------------------------------

def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + list(args), check=True)


def make_clip(folder, name, size, frames, extra=()):
    path = os.path.join(folder, name + ".h264")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%s:rate=30" % size, "-frames:v", str(frames), "-c:v", "libx264",
           "-preset", "ultrafast", "-bf", "0", "-g", "3", "-colorspace", "bt709", "-color_primaries", "bt709",
           "-color_trc", "bt709", *extra, path)
    with open(path, "rb") as f:
        return f.read()


def clip_units(data):
    units = ms.access_units(ms.split_annexb(data))
    sps, pps = units[0].parameter_sets()
    return sps, pps, [(u.payload_nals(), u.idr) for u in units if u.has_vcl]


def media(folder):
    clips = {
        "baseline_64x48": make_clip(folder, "a", "64x48", 5, ("-profile:v", "baseline")),
        "high_34x18": make_clip(folder, "b", "34x18", 4, ("-profile:v", "high", "-x264-params", "8x8dct=1:cabac=1")),
        "high444_32x32": make_clip(folder, "c", "32x32", 3, ("-pix_fmt", "yuv444p", "-profile:v", "high444")),
        "high10_32x16": make_clip(folder, "d", "32x16", 3, ("-pix_fmt", "yuv420p10le", "-profile:v", "high10")),
        "interlaced_64x64": make_clip(folder, "e", "64x64", 3, ("-flags", "+ildct+ilme", "-x264-params",
                                                                 "interlaced=1")),
        "full_range_48x32": make_clip(folder, "f", "48x32", 3, ("-color_range", "pc", "-pix_fmt", "yuvj420p")),
    }
    # A clip with scaling lists in its SPS, written by the tests' own tool.
    scaled = os.path.join(folder, "g.h264")
    subprocess.run([sys.executable, os.path.join(ROOT, "tests", "media", "h264_tools.py"), "scaling",
                    os.path.join(folder, "b.h264"), scaled, '[[1,2,3,-14], null, [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0], null, null, null, [5,-3,-10], null]'],
                   check=True, stdout=subprocess.DEVNULL)
    with open(scaled, "rb") as f:
        clips["scaling_lists_34x18"] = f.read()

    for name, data in clips.items():
        sps, pps, units = clip_units(data)
        record_bytes = ms.avcc_record(sps, pps)
        # fuzz_h264: flags, avcC record, one access unit.
        for i, (nals, idr) in enumerate(units[:2]):
            seed("fuzz_h264", "%s_%d" % (name, i), bytes([1 if idr else 0]) + record(record_bytes) + ms.avcc_payload(nals))
        # fuzz_mirror_stream: plaintext packets the harness seals.
        stream = ms.packet_header(len(record_bytes), ms.TYPE_CODEC, width=64.0, height=48.0) + record_bytes
        for nals, idr in units[:3]:
            payload = ms.avcc_payload(nals)
            stream += ms.packet_header(len(payload), ms.TYPE_VIDEO, ms.OPTION_IDR if idr else ms.OPTION_OTHER) + payload
        seed("fuzz_mirror_stream", name, b"\x02" + stream)
        # fuzz_mirror_decode: Annex-B access units as the receiver emits them.
        decode = bytes([0])
        for nals, idr in units[:6]:
            unit = b"".join(ms.START_CODE + n for n in ([sps, pps] if idr else []) + nals)
            decode += record(unit)
        seed("fuzz_mirror_decode", name, decode)
        seed("fuzz_mirror_decode", name + "_texture", b"\x03" + decode[1:])

    sps, pps, units = clip_units(clips["baseline_64x48"])
    record_bytes = ms.avcc_record(sps, pps)
    # The same stream encrypted as a sender sends it, with heartbeats and a report.
    enc = Cipher(algorithms.AES(MIRROR_KEY), modes.CTR(MIRROR_IV)).encryptor()
    wire = ms.packet_header(0, ms.TYPE_HEARTBEAT)
    wire += ms.packet_header(len(record_bytes), ms.TYPE_CODEC, width=1170.0, height=2532.0) + record_bytes
    for nals, idr in units[:3]:
        payload = enc.update(ms.avcc_payload(nals))
        wire += ms.packet_header(len(payload), ms.TYPE_VIDEO, ms.OPTION_IDR if idr else ms.OPTION_OTHER) + payload
    wire += ms.packet_header(4, ms.TYPE_REPORT) + b"rpt!"
    seed("fuzz_mirror_stream", "encrypted_with_heartbeats", b"\x00" + wire)
    seed("fuzz_mirror_stream", "hevc_codec_packet",
         b"\x02" + ms.packet_header(12, ms.TYPE_CODEC) + b"\x00\x00\x00\x01hvc1\x00\x00\x00\x00")
    seed("fuzz_mirror_stream", "header_size_fallback",
         b"\x02" + ms.packet_header(9, ms.TYPE_CODEC, width=640.0, height=360.0) + bytes([1, 66, 0, 30, 0xFF, 0xE0, 1,
                                                                                         0, 0]))

    # RTP audio: AAC-LC (ADTS frames without their headers) and ALAC packets.
    tone = ("-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=0.2")
    adts = os.path.join(folder, "t.aac")
    ffmpeg(*tone, "-c:a", "aac", "-b:a", "64k", "-f", "adts", adts)
    with open(adts, "rb") as f:
        data = f.read()
    aac = []
    pos = 0
    while pos + 7 <= len(data):
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        header = 7 if data[pos + 1] & 1 else 9
        aac.append(data[pos + header:pos + length])
        pos += length
    alac_file = os.path.join(folder, "t.m4a")
    ffmpeg(*tone, "-c:a", "alac", "-frame_size", "352", alac_file)
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "packet=pos,size",
                            "-of", "csv=p=0", alac_file], check=True, capture_output=True, text=True).stdout
    with open(alac_file, "rb") as f:
        whole = f.read()
    alac = []
    for line in probe.split():
        p, s = (int(x) for x in line.split(",")[:2])
        alac.append(whole[p:p + s])

    def rtp(payloads, key, job=None, first_seq=100):
        job = job or {}
        out = b""
        for i, payload in enumerate(payloads):
            body = rtp_sender.encrypt_payload(payload, key, AUDIO_IV) if key else payload
            out += record(rtp_sender.rtp_header(job, first_seq + i, 1000 + 352 * i, i == 0) + body)
        return out
    # flags (key mode), codec, rate, channels, samples per frame
    aac_conf = bytes([2, 0, 1, 0])   # AAC-LC (type 4), 44100, 2 channels, 480
    alac_conf = bytes([0, 0, 1, 1])  # ALAC, 44100, 2 channels, 352
    eld_conf = bytes([1, 0, 1, 0])   # AAC-ELD, 44100, 2 channels, 480
    seed("fuzz_rtp_audio", "aac_encrypted", b"\x01" + aac_conf + rtp(aac[:6], AUDIO_KEY))
    seed("fuzz_rtp_audio", "aac_plain", b"\x00" + aac_conf + rtp(aac[:4], None))
    seed("fuzz_rtp_audio", "alac_encrypted", b"\x01" + alac_conf + rtp(alac[:6], AUDIO_KEY))
    seed("fuzz_rtp_audio", "eld_garbage", b"\x01" + eld_conf + rtp([deterministic("eld%d" % i, 24) for i in range(4)],
                                                                   AUDIO_KEY))
    seed("fuzz_rtp_audio", "csrc_extension_duplicates",
         b"\x03" + aac_conf + rtp(aac[:2], AUDIO_KEY, {"csrc_count": 2, "extension_words": 1}) + rtp(aac[:2], AUDIO_KEY))
    seed("fuzz_rtp_audio", "bad_key", b"\x02" + aac_conf + rtp(aac[:2], AUDIO_KEY, first_seq=65534))
    seed("fuzz_rtp_audio", "short_and_header_only", b"\x01" + aac_conf + record(b"\x80\x60\x00") +
         record(rtp_sender.rtp_header({"csrc_count": 3}, 1, 2, True)))

    # Timing: operation (bit 0: from the other address), then the datagram.
    request = b"\x80\xd2\x00\x07" + b"\x00" * 20 + struct.pack(">Q", 0xE8D4A51000000000)
    response = b"\x80\xd3\x00\x07" + b"\x00" * 4 + struct.pack(">QQQ", 1, 2, 3)
    seed("fuzz_timing", "request", b"\x00" + record(request))
    seed("fuzz_timing", "response_from_sender", b"\x00" + record(response))
    seed("fuzz_timing", "response_from_other", b"\x01" + record(response) + b"\x01" + record(request))
    seed("fuzz_timing", "short_long_unknown", b"\x00" + record(request[:31]) + b"\x00" + record(request * 5) +
         b"\x00" + record(b"\x80\x55" + b"\x00" * 30) + b"\x00" + record(b""))


def mdns():
    # Queries to the built-in responder (the fuzz target's fixed services
    # and host label).
    def name(*labels):
        return b"".join(bytes([len(l)]) + l for l in labels) + b"\x00"

    def query(questions, flags=0):
        out = struct.pack(">HHHHHH", 0, flags, len(questions), 0, 0, 0)
        for n, qtype in questions:
            out += n + struct.pack(">HH", qtype, 1)
        return out
    instance = "K\u00fcche.Velmarinth".encode()
    seed("fuzz_mdns_query", "ptr_airplay", query([(name(b"_airplay", b"_tcp", b"local"), 12)]))
    seed("fuzz_mdns_query", "enumeration", query([(name(b"_services", b"_dns-sd", b"_udp", b"local"), 12)]))
    seed("fuzz_mdns_query", "instance_mixed_case", query([(name(instance.upper(), b"_RAOP", b"_Tcp", b"LOCAL"), 255)]))
    seed("fuzz_mdns_query", "host_a", query([(name(b"K-che-Velmarinth", b"local"), 1)]))
    seed("fuzz_mdns_query", "host_aaaa", query([(name(b"K-che-Velmarinth", b"local"), 28)]))
    # The second question's name is a pointer to the first one's type.
    first = name(instance, b"_airplay", b"_tcp", b"local")
    pointer = b"\xc0" + bytes([12 + 1 + len(instance)])
    seed("fuzz_mdns_query", "compression_pointer", query([(first, 16), (pointer, 12)]))
    seed("fuzz_mdns_query", "pointer_loop", query([(b"\xc0\x0c", 12)]))
    seed("fuzz_mdns_query", "response_ignored", query([(name(b"_airplay", b"_tcp", b"local"), 12)], flags=0x8400))
    seed("fuzz_mdns_query", "other_service_then_ours",
         query([(name(b"_googlecast", b"_tcp", b"local"), 12), (name(b"_raop", b"_tcp", b"local"), 12)]))


# ---- the capture-and-review side's files -----------------------------------------

def jtext(value, indent=4):
    return json.dumps(value, indent=indent, ensure_ascii=False).encode()


SESSION = {
    "session_id": "20260301_101500", "start_time": "2026-03-01T10:15:00.250", "duration": 42.5,
    "canvas": "1920x1080", "mp4_path": "recording.mp4", "device": "iphone", "screenshot_count": 2,
    "thumbnail_path": "a.png",
    "keyframes": [
        {"frame_path": "a.png", "thumbnail_path": "b.png", "source": "scene", "timestamp_ms": 1500,
         "ocr_title": "Settings"},
        {"frame_path": "sub/c.png", "source": "pin", "pin_number": 2, "timestamp_ms": 9000},
        {"frame_path": "out.png", "source": "scene"},
        {"frame_path": "pipe.png", "thumbnail_path": "dir.png"},
    ],
    "screenshots": [
        {"path": "b.png", "source": "manual_pin", "timestamp": 3.5, "label": "Login"},
        {"path": "outdir/secret.png", "source": "manual_pin"},
        {"path": "/etc/hostname", "source": "manual_pin"},
    ],
    "recordings": [{"path": "recording.mp4", "kind": "mirror"}],
}

RECAP = {"version": 1, "items": [
    {"type": "pin", "pinNumber": 1, "file": "a.png", "timestamp": "2026-03-01T10:15:03",
     "userNote": "The button is hidden", "title": "Login", "pinXy": {"x": 0.25, "y": 0.5},
     "marks": [{"kind": 0, "points": [[0.1, 0.1], [0.2, 0.3]], "color": "#ff0000", "width": 0.01},
               {"kind": 2, "points": [[0.5, 0.5]], "text": "here"}]},
    {"type": "zoom", "file": "b.png", "zoomRect": {"x": 0.1, "y": 0.2, "w": 0.5, "h": 0.5}, "sec": 12.5},
    {"type": "annotation", "file": "sub/c.png", "origin": "scene", "label": "Settings"},
    {"type": "pin", "file": "not-yet-written.png"},
    {"type": "pin", "file": "out.png"},
    {"type": "pin", "file": "../outside/secret.png"},
]}


def archive_entry(kind, name, body=b""):
    # kind: 0 folder, 1 file, 2 link, 3 FIFO
    return bytes([kind]) + record(name.encode() if isinstance(name, str) else name) + record(body)


def capture_review():
    with tempfile.TemporaryDirectory() as folder:
        clip = os.path.join(folder, "clip.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001:duration=1",
               "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v", "libx264", "-c:a", "aac",
               "-shortest", clip)
        audio = os.path.join(folder, "tone.m4a")
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", audio)
        for name, path in (("clip", clip), ("audio_only", audio)):
            probe = subprocess.run(["ffprobe", "-v", "quiet", "-print_format", "json", "-show_format",
                                    "-show_streams", os.path.basename(path)], cwd=folder, check=True,
                                   capture_output=True).stdout
            seed("fuzz_media_probe", name, b"\x00" + probe)
    filters = subprocess.run(["ffmpeg", "-hide_banner", "-filters"], capture_output=True).stdout
    at = filters.find(b"drawtext")
    cut = filters.rfind(b"\n", 0, at if at >= 0 else len(filters) // 2) + 1
    seed("fuzz_media_probe", "filters", b"\x01" + record(filters[max(0, cut - 2000):cut]) + filters[cut:cut + 2000])
    seed("fuzz_media_probe", "filters_without_drawtext", b"\x01" + record(b"") +
         b" T.. drawtext2          V->V       Not it.\n ... drawbox           V->V       Box.\n")

    session = jtext(SESSION)
    seed("fuzz_session_json", "take", b"\x01" + session)
    seed("fuzz_session_json", "desktop_take", b"\x00" + jtext({"source": "desktop", "duration": -1, "keyframe_count":
                                                                  2.5e9, "start_time": "not a time"}))
    seed("fuzz_session_json", "not_an_object", b"\x01" + b"[1, 2, {\"a\": 1}]")
    seed("fuzz_session_json", "nested", b"\x00" + b'{"k": ' + b"[" * 1100 + b"]" * 1100 + b"}")
    seed("fuzz_session_json", "bom_and_numbers", b"\x01\xef\xbb\xbf{\"duration\": 1., \"screenshot_count\": .5e1}")

    recap = jtext(RECAP)
    seed("fuzz_recap_manifest", "recap_with_session", b"\x00" + record(recap) + session)
    seed("fuzz_recap_manifest", "recap_alone", b"\x01" + record(recap))
    seed("fuzz_recap_manifest", "session_only", b"\x00" + record(b"{}") + session)

    good = jtext({"session_id": "good", "duration": 3, "thumbnail_path": "poster.png"})
    seed("fuzz_session_archive", "library",
         bytes([9]) + archive_entry(1, "take1/session.json", good) + archive_entry(1, "take1/poster.png", b"png?") +
         archive_entry(1, "recap_20260301_101500/recap.json", recap) +
         archive_entry(1, "recap_20260301_101500_2/recap.json", b"{") +
         archive_entry(2, "linked_out", b"../outside/victim") +
         archive_entry(2, "take2", b"take1") +
         archive_entry(3, "take3/session.json") +
         archive_entry(2, "take4/session.json", b"../../outside/victim/session.json") +
         archive_entry(0, "empty") + record(b"take2"))
    seed("fuzz_session_archive", "odd_names",
         bytes([4]) + archive_entry(1, b"caf\xe9/session.json", good) + archive_entry(1, "x" * 255 + "/session.json", good) +
         archive_entry(2, "self", b"self") + archive_entry(2, "root", b".") + record(b"root"))

    with open(os.path.join(ROOT, "tests", "edit", "data", "project_full.json"), "rb") as f:
        seed("fuzz_project_file", "full", f.read())
    seed("fuzz_project_file", "camera_segments", jtext({"version": 3, "camera": {"track": "cam0.mov", "segments": [
        {"track": "cam1.mov", "offset_ms": 5000, "end_ms": 9000}, {"track": "cam0.mov", "offset_ms": 0},
        {"track": "", "offset_ms": 7000}, {"offset_ms": 1e30}]}}))
    seed("fuzz_project_file", "fallbacks", b'{"version": "2", "geometry": {"videoW": 1920.5}, "zoom": '
                                           b'{"segments": [{}, 5, {"startMs": 1234.9, "endMs": -0.5}]}}')
    seed("fuzz_project_file", "not_an_object", b"\"project\"")

    # The local interface's session routes: session.json alone.
    seed("fuzz_local_api_sessions", "take", b'{"session_id": "20260301_101500", "start_time": "2026-03-01T10:15:00", '
                                            b'"duration": 42.5, "keyframe_count": 3}')
    seed("fuzz_local_api_sessions", "huge_numbers", b'{"duration": 1e308, "keyframe_count": 1e300}')
    seed("fuzz_local_api_sessions", "wrong_types", b'{"keyframe_count": -9.5e15, "duration": "x", "start_time": 5}')
    seed("fuzz_local_api_sessions", "garbage", b"not json")

    events = [{"t": 16.7 * i, "x": 100 + i, "y": 200 - i, "type": i % 3} for i in range(6)]
    seed("fuzz_click_log", "log", jtext({"geometry": {"originXpts": 0, "originYpts": -1080, "pxPerPt": 2,
                                                      "videoW": 3840, "videoH": 2160}, "events": events}, None))
    seed("fuzz_click_log", "repeated_and_odd", b'{"events": [1], "geometry": 5, "events": [{"t": "x", "type": 1.5},'
                                               b' null, {"x": -0.0, "y": 1e308}], "geometry": {"pxPerPt": 1.}}')


def main():
    parts = set(sys.argv[1:]) or {"network", "media", "capture_review"}
    if "network" in parts:
        mdns()
        control_plane()
    if "media" in parts:
        with tempfile.TemporaryDirectory() as folder:
            media(folder)
    if "capture_review" in parts:
        capture_review()


if __name__ == "__main__":
    main()
