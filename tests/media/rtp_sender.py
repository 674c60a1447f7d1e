"""A scripted AirPlay-style RTP audio sender for the audio tests.

Reads a JSON job on stdin. Payloads (hex strings in "payloads", or a file of
4-byte big-endian lengths each followed by the bytes in "packets_file") are
encrypted the way the receiver expects: AES-128-CBC with a fresh chain from
the stream IV for every packet, whole 16-byte blocks only, the tail left
clear. Then either

  "mode": "encrypt"  -> prints the encrypted payloads as a JSON list of hex
  "mode": "send"     -> sends RTP packets over UDP to host:port

Send options: ssrc, seq (first sequence number), timestamp (first RTP
timestamp), timestamp_step, payload_type, interval_ms (pacing on an absolute
schedule; 0 = as fast as possible), repeat (each packet sent that many
times), lead (that many packets go out at once before pacing starts),
loops (the payload list is cycled), csrc_count, extension_words,
source (address to send from), skip (sequence numbers to leave out).
Prints {"sent": n} when done.
"""
import json
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def encrypt_payload(payload, key, iv):
    if key is None:
        return payload
    whole = len(payload) - len(payload) % 16
    if whole == 0:
        return payload
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(payload[:whole]) + enc.finalize() + payload[whole:]


def read_packets(job):
    if "packets_file" in job:
        out = []
        with open(job["packets_file"], "rb") as f:
            data = f.read()
        pos = 0
        while pos + 4 <= len(data):
            (n,) = struct.unpack(">I", data[pos:pos + 4])
            out.append(data[pos + 4:pos + 4 + n])
            pos += 4 + n
        return out
    return [bytes.fromhex(p) for p in job.get("payloads", [])]


def rtp_header(job, seq, ts, first):
    cc = job.get("csrc_count", 0)
    ext_words = job.get("extension_words", 0)
    b0 = 0x80 | (0x10 if ext_words else 0) | (cc & 0x0F)
    b1 = (job.get("payload_type", 96) & 0x7F) | (0x80 if first else 0)
    header = struct.pack(">BBHII", b0, b1, seq & 0xFFFF, ts & 0xFFFFFFFF, job.get("ssrc", 0x1234ABCD))
    header += b"".join(struct.pack(">I", 0x1000 + i) for i in range(cc))
    if ext_words:
        header += struct.pack(">HH", 0xBEDE, ext_words) + b"\0" * (4 * ext_words)
    return header


def send(job, payloads, sock=None, stop=None):
    """Sends already encrypted payloads as RTP packets to job["host"]:job["port"]
    with the pacing and shaping options of the job; returns the datagrams sent.
    stop: an object with is_set() (a threading.Event) that ends the sending."""
    own = sock is None
    if own:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((job.get("source", "127.0.0.1"), 0))
    target = (job.get("host", "127.0.0.1"), job["port"])
    interval = job.get("interval_ms", 0) / 1000.0
    lead = job.get("lead", 0)
    repeat = job.get("repeat", 1)
    skip = set(job.get("skip", []))
    seq = job.get("seq", 1000)
    ts = job.get("timestamp", 5000)
    step = job.get("timestamp_step", 1024)
    sent = 0
    start = time.monotonic()
    index = 0
    try:
        for _ in range(job.get("loops", 1)):
            for payload in payloads:
                if stop is not None and stop.is_set():
                    return sent
                if interval and index >= lead:
                    delay = start + (index - lead) * interval - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                if seq & 0xFFFF not in skip:
                    packet = rtp_header(job, seq, ts, index == 0) + payload
                    for _ in range(repeat):
                        sock.sendto(packet, target)
                        sent += 1
                seq += 1
                ts += step
                index += 1
    finally:
        if own:
            sock.close()
    return sent


def main():
    job = json.load(sys.stdin)
    key = bytes.fromhex(job["key"]) if job.get("key") else None
    iv = bytes.fromhex(job["iv"]) if job.get("iv") else None
    payloads = [encrypt_payload(p, key, iv) for p in read_packets(job)]
    if job.get("mode", "send") == "encrypt":
        print(json.dumps([p.hex() for p in payloads]))
        return
    print(json.dumps({"sent": send(job, payloads)}))


if __name__ == "__main__":
    main()
