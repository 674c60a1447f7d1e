"""One sender's whole mirroring session for the load test, written with the
tests' scripted senders: transient pair-setup, TLV8 pair-verify (the
control channel is encrypted from then on), SETUP of the timing port, SETUP
of the mirroring stream (its key and IV derived on this side) and of an ALAC
audio stream, RECORD, then the clip streamed at a fixed frame rate, looped,
with POST /feedback every second on the control channel.

  mirror_session.py CONFIG.json
    {"control_port", "clip", "fps", "seconds"}

Prints one JSON event per line: {"event": "streaming"} once the first unit
is sent, {"event": "feedback", "ms": round trip} for each feedback request,
{"event": "error", "text"} and at the end {"event": "done", "units": sent}.
"""
import json
import os
import plistlib
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "airplay"))
sys.path.insert(0, os.path.join(HERE, "..", "media"))

import airplay_sender as aps  # noqa: E402
import mirror_sender as ms  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    timing = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the sender's timing port (never answers)
    timing.bind(("127.0.0.1", 0))
    ctl = aps.AirPlaySender(cfg["control_port"])
    ctl.pair_setup_transient()
    verify = ctl.pair_verify()
    if not verify.get("encrypted"):
        raise SystemExit("pair-verify failed: %s" % verify)
    r = ctl.setup({"isScreenMirroringSession": True, "timingPort": timing.getsockname()[1],
                   "name": "Load Test Phone"})
    if r.status != 200:
        raise SystemExit("SETUP phase 1: %d" % r.status)
    stream_id = 0xC0FFEE
    r = ctl.setup({"ekey": os.urandom(16), "eiv": os.urandom(16),
                   "streams": [aps.AirPlaySender.video_stream(stream_id),
                               aps.AirPlaySender.audio_stream(ct=2, sr=44100, sc=2, spf=352, shk=os.urandom(16),
                                                              shiv=os.urandom(16))]})
    if r.status != 200:
        raise SystemExit("SETUP phase 2: %d" % r.status)
    ports = {s["type"]: s["dataPort"] for s in plistlib.loads(r.body)["streams"]}
    key, iv = ctl.video_keys(stream_id)
    if ctl.request("RECORD", ctl.session_path).status != 200:
        raise SystemExit("RECORD refused")

    with open(cfg["clip"], "rb") as f:
        units = ms.access_units(ms.split_annexb(f.read()))
    sender = ms.MirrorSender()
    sender.connect(ports[110])
    sender.set_keys(key, iv)

    interval = 1.0 / cfg["fps"]
    start = time.monotonic()
    next_feedback = start + 1.0
    sent = 0
    sent_sets = None
    while time.monotonic() - start < cfg["seconds"]:
        for au in units:
            if time.monotonic() - start >= cfg["seconds"]:
                break
            sps, pps = au.parameter_sets()
            if sps is not None and pps is not None and (sps, pps) != sent_sets:
                sender.send_codec(sps, pps)
                sent_sets = (sps, pps)
            if not au.has_vcl:
                continue
            sender.send_video(au.payload_nals(), au.idr)
            sent += 1
            if sent == 1:
                emit({"event": "streaming", "video_port": ports[110], "audio_port": ports[96]})
            now = time.monotonic()
            if now >= next_feedback:
                t0 = time.monotonic()
                reply = ctl.request("POST", "/feedback")
                emit({"event": "feedback", "status": reply.status, "ms": round((time.monotonic() - t0) * 1000, 1)})
                next_feedback += 1.0
            delay = start + sent * interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        sent_sets = None  # every loop starts again with the parameter sets
    sender.close()
    ctl.close()
    emit({"event": "done", "units": sent})


if __name__ == "__main__":
    try:
        main()
    except (OSError, aps.ProtocolError, SystemExit) as e:
        emit({"event": "error", "text": "%s: %s" % (type(e).__name__, e)})
        emit({"event": "done", "units": -1})
