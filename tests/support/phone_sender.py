"""A scripted iPhone for the end-to-end tests: the whole of a mirroring
session from the sender's side, built from the three single-purpose senders
of the test suite (no code of the receiver):

  tests/airplay/airplay_sender.py  control connection: /info, pairing (open or
                                   PIN), pair-verify, the encrypted channel,
                                   SETUP, RECORD, volume, TEARDOWN, and the
                                   stream keys (derived there, and only there)
  tests/media/mirror_sender.py     the mirroring stream (128-byte headers,
                                   AES-CTR payloads, paced access units)
  tests/media/rtp_sender.py        RTP audio (AES-CBC whole blocks, pacing)

It also answers the receiver's timing requests on its own timing port, as a
phone does.

Library use:

    sys.path.insert(0, "<source>/tests/support")
    from phone_sender import PhoneSender
    phone = PhoneSender("127.0.0.1", 7100, name="Test iPhone")
    phone.info()
    phone.pair_transient()            # or pin_start() ... pair_pin(pin)
    phone.verify()
    phone.setup_session()
    ports = phone.setup_streams(stream_connection_id=1234, audio={"ct": 1, "spf": 1024})
    phone.record()
    phone.start_streaming(clip="clip.h264", fps=30, audio_packets="tone.packets")
    phone.wait_streaming()
    phone.teardown()

Command line (driven by the Qt tests, one JSON command per line on stdin,
one JSON answer per line on stdout, an "error" member when it failed):

  {"op":"connect","host":H,"port":P,"local_address":A,"name":N,"identifier":I}
                                          (I: the phone's pairing identifier, when it
                                          is not to be the scripted phones' shared one)
  {"op":"info"}                           GET /info, naming the phone
  {"op":"pair_transient"}
  {"op":"pin_start"}                      POST /pair-pin-start (the receiver shows a PIN)
  {"op":"pair_pin","pin":"1234"}          SRP pairing with the PIN the user read
  {"op":"verify"}                         pair-verify; the channel is encrypted after it
  {"op":"setup_session","timing":true}    SETUP without streams (ekey, eiv, timing port)
  {"op":"setup_streams","stream_connection_id":ID,"audio":{"ct":1,"sr":44100,"sc":2,"spf":1024}}
                                          -> {"video_port","audio_port","audio_control_port","status"}
  {"op":"record"}
  {"op":"volume","db":-10.0}
  {"op":"stream","clip":PATH,"fps":30,"audio_packets":PATH,"video_source":A,"audio_source":A,
   "audio_lead":10}                       starts streaming in the background
  {"op":"stream","clips":[P1,P2,...],"fps":30}
                                          one mirroring connection that plays P1 until
                                          "turn", then P2 from its start, and so on (a
                                          phone turned: new parameter sets, an IDR)
  {"op":"turn"}                           moves a "clips" stream on to its next clip
  {"op":"wait_stream","timeout":30}       -> {"video_units","audio_packets","video_error"}
  {"op":"mirror_probe","source":A,"within_ms":1500}
                                          a second mirroring connection from another
                                          address -> {"closed": bool}
  {"op":"teardown","streams":[110]}       TEARDOWN (whole session without streams)
  {"op":"timing_requests"}                -> {"answered": n}
  {"op":"close"}
"""
import json
import os
import plistlib
import select
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "airplay"))
sys.path.insert(0, os.path.join(HERE, "..", "media"))

from airplay_sender import AirPlaySender  # noqa: E402
from mirror_sender import MirrorSender  # noqa: E402
import rtp_sender  # noqa: E402


class TimingResponder:
    """Answers the receiver's timing requests (0xD2) with responses (0xD3)."""

    def __init__(self, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.port = self.sock.getsockname()[1]
        self.answered = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _ntp_now():
        ns = time.time_ns()
        seconds, rest = divmod(ns, 1_000_000_000)
        return (((seconds + 2208988800) & 0xFFFFFFFF) << 32) | ((rest << 32) // 1_000_000_000)

    def _run(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if not ready:
                continue
            try:
                data, source = self.sock.recvfrom(2048)
            except OSError:
                return
            if len(data) >= 32 and data[1] & 0x7F == 0x52:
                now = self._ntp_now().to_bytes(8, "big")
                self.sock.sendto(bytes([0x80, 0xD3]) + data[2:8] + data[24:32] + now + now, source)
                self.answered += 1

    def close(self):
        self._stop.set()
        self._thread.join(1.0)
        self.sock.close()


class PhoneSender:
    def __init__(self, host, port, local_address=None, name="Test iPhone"):
        self.host = host
        self.local_address = local_address
        self.name = name
        self.control = AirPlaySender(port, host, local_address)
        self.ekey = os.urandom(16)
        self.eiv = os.urandom(16)
        self.audio_key = os.urandom(16)
        self.audio_iv = os.urandom(16)
        self.stream_connection_id = None
        self.video_port = None
        self.audio_port = None
        self.timing = None
        self._threads = []
        self._stop = threading.Event()
        self._turn = threading.Event()
        self.result = {"video_units": 0, "audio_packets": 0, "video_error": None}

    # ---- control connection ------------------------------------------------------

    def info(self):
        body = plistlib.dumps({"name": self.name, "qualifier": ["txtAirPlay"]}, fmt=plistlib.FMT_BINARY)
        return self.control.request("GET", "/info", body, content_type="application/x-apple-binary-plist")

    def pair_transient(self):
        return self.control.pair_setup_transient()

    def pin_start(self):
        return self.control.post("/pair-pin-start", b"")

    def pair_pin(self, pin):
        r, items = self.control.srp_m1()
        if r.status != 200:
            return {"m2_status": r.status}
        out = self.control.srp_finish(pin)
        out["m2_status"] = r.status
        return out

    def verify(self):
        return self.control.pair_verify()

    def setup_session(self, timing=True):
        body = {"isScreenMirroringSession": True, "ekey": self.ekey, "eiv": self.eiv, "name": self.name,
                "deviceID": "5C:1D:8E:2A:4B:7F", "model": "iPhone14,2", "sourceVersion": "620.8.2"}
        if timing:
            self.timing = TimingResponder(self.local_address or "127.0.0.1")
            body["timingPort"] = self.timing.port
            body["timingProtocol"] = "NTP"
        return self.control.setup(body)

    def setup_streams(self, stream_connection_id=None, audio=None):
        self.stream_connection_id = (stream_connection_id if stream_connection_id is not None
                                     else int.from_bytes(os.urandom(8), "big"))
        streams = [self.control.video_stream(self.stream_connection_id)]
        if audio is not None:
            streams.append(self.control.audio_stream(ct=audio.get("ct", 1), sr=audio.get("sr", 44100),
                                                     sc=audio.get("sc", 2), spf=audio.get("spf", 1024),
                                                     shk=self.audio_key, shiv=self.audio_iv))
        r = self.control.setup({"streams": streams})
        out = {"status": r.status}
        for s in (r.plist or {}).get("streams", []):
            if s.get("type") == 110:
                self.video_port = out["video_port"] = s.get("dataPort")
            elif s.get("type") == 96:
                self.audio_port = out["audio_port"] = s.get("dataPort")
                out["audio_control_port"] = s.get("controlPort")
        return out

    def record(self):
        return self.control.request("RECORD", self.control.session_path)

    def volume(self, db):
        return self.control.request("SET_PARAMETER", self.control.session_path, ("volume: %f\r\n" % db).encode(),
                                    content_type="text/parameters")

    def teardown(self, streams=None):
        body = plistlib.dumps({"streams": [{"type": t} for t in streams]} if streams else {},
                              fmt=plistlib.FMT_BINARY)
        return self.control.request("TEARDOWN", self.control.session_path, body,
                                    content_type="application/x-apple-binary-plist")

    # ---- media -------------------------------------------------------------------

    def video_keys(self):
        return self.control.video_keys(self.stream_connection_id)

    def start_streaming(self, clip=None, fps=30, audio_packets=None, video_source=None, audio_source=None,
                        audio_lead=10, audio_spf=1024, audio_rate=44100):
        self._stop.clear()
        if clip:
            clips = clip if isinstance(clip, list) else [clip]
            self._threads.append(threading.Thread(target=self._stream_clips, args=(clips, fps, video_source),
                                                  daemon=True))
        if audio_packets:
            self._threads.append(threading.Thread(
                target=self._stream_audio, args=(audio_packets, audio_source, audio_lead, audio_spf, audio_rate),
                daemon=True))
        for t in self._threads:
            t.start()

    class _Turned(Exception):
        pass

    def _stream_clips(self, clips, fps, source):
        """One mirroring connection playing each clip in turn: the current
        clip until turn() is asked for, then the next from its start (its
        parameter sets and first IDR go out first, as a turned phone's do).
        The last clip plays to its end."""
        mirror = MirrorSender()
        sent = [0]
        index = 0
        try:
            mirror.connect(self.video_port, self.host, source or self.local_address)
            key, iv = self.video_keys()
            mirror.set_keys(key, iv)

            def count(i):
                if self._stop.is_set():
                    raise InterruptedError("stopped")
                if i > 0 and index + 1 < len(clips) and self._turn.is_set():
                    self._turn.clear()
                    raise PhoneSender._Turned()
                sent[0] += 1
                self.result["video_units"] = sent[0]
            while index < len(clips):
                try:
                    mirror.stream_clip(clips[index], fps=fps, on_unit=count)
                    break
                except PhoneSender._Turned:
                    index += 1
        except InterruptedError:
            pass
        except OSError as e:
            self.result["video_error"] = "%s: %s" % (type(e).__name__, e)
        finally:
            mirror.close()

    def turn(self):
        self._turn.set()

    def _stream_audio(self, packets_file, source, lead, spf, rate):
        payloads = [rtp_sender.encrypt_payload(p, self.audio_key, self.audio_iv)
                    for p in rtp_sender.read_packets({"packets_file": packets_file})]
        job = {"host": self.host, "port": self.audio_port, "source": source or self.local_address or "127.0.0.1",
               "timestamp_step": spf, "interval_ms": 1000.0 * spf / rate, "lead": lead}
        self.result["audio_packets"] = rtp_sender.send(job, payloads, stop=self._stop)

    def wait_streaming(self, timeout=60):
        end = time.monotonic() + timeout
        for t in self._threads:
            t.join(max(0.0, end - time.monotonic()))
        alive = any(t.is_alive() for t in self._threads)
        self._threads = [t for t in self._threads if t.is_alive()]
        return dict(self.result, finished=not alive)

    def stop_streaming(self):
        self._stop.set()
        return self.wait_streaming(5)

    def mirror_probe(self, source, within_ms=1500):
        """A mirroring connection from another address: True when the
        receiver closes it at once."""
        probe = MirrorSender()
        try:
            probe.connect(self.video_port, self.host, source)
            return probe.wait_closed(within_ms)
        finally:
            probe.close()

    def close(self):
        self.stop_streaming()
        if self.timing:
            self.timing.close()
        self.control.close()


# ---- command line --------------------------------------------------------------------

def run(state, cmd):
    op = cmd["op"]
    phone = state.get("phone")
    if op == "connect":
        state["phone"] = PhoneSender(cmd.get("host", "127.0.0.1"), cmd["port"], cmd.get("local_address"),
                                     cmd.get("name", "Test iPhone"))
        if cmd.get("identifier"):
            state["phone"].control.identifier = cmd["identifier"].encode()
        return {"connected": True}
    if phone is None:
        raise RuntimeError("not connected")
    if op == "info":
        return {"status": phone.info().status}
    if op == "pair_transient":
        r = phone.pair_transient()
        return {"status": r.status, "receiver_pk": r.body.hex()}
    if op == "pin_start":
        return {"status": phone.pin_start().status}
    if op == "pair_pin":
        return phone.pair_pin(cmd["pin"])
    if op == "verify":
        out = phone.verify()
        out.pop("secrets", None)
        return out
    if op == "setup_session":
        r = phone.setup_session(cmd.get("timing", True))
        return {"status": r.status}
    if op == "setup_streams":
        return phone.setup_streams(cmd.get("stream_connection_id"), cmd.get("audio"))
    if op == "record":
        return {"status": phone.record().status}
    if op == "volume":
        return {"status": phone.volume(cmd["db"]).status}
    if op == "turn":
        phone.turn()
        return {"turned": True}
    if op == "stream":
        phone.start_streaming(cmd.get("clips") or cmd.get("clip"), cmd.get("fps", 30), cmd.get("audio_packets"),
                              cmd.get("video_source"), cmd.get("audio_source"), cmd.get("audio_lead", 10),
                              cmd.get("audio_spf", 1024))
        return {"started": True}
    if op == "wait_stream":
        return phone.wait_streaming(cmd.get("timeout", 60))
    if op == "stop_stream":
        return phone.stop_streaming()
    if op == "mirror_probe":
        return {"closed": phone.mirror_probe(cmd["source"], cmd.get("within_ms", 1500))}
    if op == "teardown":
        return {"status": phone.teardown(cmd.get("streams")).status}
    if op == "timing_requests":
        return {"answered": phone.timing.answered if phone.timing else 0}
    if op == "close":
        phone.close()
        state.pop("phone")
        return {"closed": True}
    raise ValueError("unknown op " + op)


def main():
    state = {}
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = run(state, json.loads(line))
        except Exception as e:  # reported to the test, which fails on it
            answer = {"error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
    if state.get("phone"):
        state["phone"].close()


if __name__ == "__main__":
    main()
