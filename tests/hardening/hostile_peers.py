"""Hostile traffic for the load test, for a bounded time, on loopback only:

  - "idle" TCP connections to the control port that never send a byte; a
    connection the receiver closes is opened again at once (a persistent
    attacker), up to "reopens" times in all;
  - one slow-drip client that sends a request header a byte every 20 ms and
    never finishes it (reconnecting when closed);
  - garbage datagrams (random bytes, RTP-shaped and timing-shaped ones) to
    every UDP port, at "datagrams_per_second", half of them from the
    sender's own address 127.0.0.1 and half from 127.0.0.2;
  - after one second, a newcomer: a fresh connection asks GET /info, as a
    second phone would.

  hostile_peers.py CONFIG.json
    {"control_port", "udp_ports": [...], "idle", "reopens", "seconds",
     "datagrams_per_second"}

Prints {"event": "newcomer", "status", "ms"} and at the end {"event":
"done", "opened", "closed_by_receiver", "datagrams", "drip_bytes"}.
"""
import errno
import json
import os
import random
import select
import socket
import struct
import sys
import time


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def open_idle(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


def garbage(rng):
    kind = rng.randrange(4)
    if kind == 0:  # RTP-looking: version 2, random CSRC count and extension bit
        header = struct.pack(">BBHII", 0x80 | rng.randrange(32), rng.randrange(256), rng.randrange(65536),
                             rng.randrange(1 << 32), rng.randrange(1 << 32))
        return header + os.urandom(rng.randrange(0, 1400))
    if kind == 1:  # timing-looking: a request or a response
        return bytes([0x80, rng.choice([0xD2, 0xD3, 0x52, 0x53])]) + os.urandom(30)
    return os.urandom(rng.randrange(0, 1472))


def newcomer(port):
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /info HTTP/1.1\r\nCSeq: 1\r\n\r\n")
    data = b""
    status = 0
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        if data.startswith(b"HTTP/1.1 "):
            status = int(data[9:12])
    except OSError:
        pass
    s.close()
    return status, round((time.monotonic() - t0) * 1000, 1)


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    port = cfg["control_port"]
    rng = random.Random(16)
    senders = []
    for source in ("127.0.0.1", "127.0.0.2"):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((source, 0))
        u.setblocking(False)
        senders.append(u)

    idle = [open_idle(port) for _ in range(cfg["idle"])]
    opened = len(idle)
    closed = 0
    drip = open_idle(port)
    drip_text = b"GET /info HTTP/1.1\r\nX-Drip: "
    drip_at = 0
    drip_bytes = 0
    datagrams = 0
    start = time.monotonic()
    next_drip = start
    asked_newcomer = False
    while time.monotonic() - start < cfg["seconds"]:
        now = time.monotonic()
        # Connections the receiver closed (or refused) come back.
        readable, _, _ = select.select(idle + [drip], [], [], 0)
        for s in readable:
            try:
                gone = s.recv(4096) == b""
            except OSError:
                gone = True
            if not gone:
                continue
            closed += 1
            s.close()
            replacement = open_idle(port) if opened < cfg["idle"] + cfg["reopens"] else None
            if s is drip:
                drip, drip_at = open_idle(port), 0
                opened += 1
            elif replacement is not None:
                idle[idle.index(s)] = replacement
                opened += 1
            else:
                idle.remove(s)
        if now >= next_drip:
            try:
                drip.send(drip_text[drip_at:drip_at + 1] if drip_at < len(drip_text) else b"a")
                drip_at += 1
                drip_bytes += 1
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.ENOTCONN):
                    drip, drip_at = open_idle(port), 0
            next_drip = now + 0.02
        # A slice of garbage datagrams.
        due = int((now - start) * cfg["datagrams_per_second"]) - datagrams
        for _ in range(max(0, min(due, 200))):
            target = cfg["udp_ports"][datagrams % len(cfg["udp_ports"])]
            try:
                senders[datagrams % 2].sendto(garbage(rng), ("127.0.0.1", target))
            except OSError:
                pass
            datagrams += 1
        if not asked_newcomer and now - start >= 1.0:
            asked_newcomer = True
            status, ms = newcomer(port)
            emit({"event": "newcomer", "status": status, "ms": ms})
        time.sleep(0.002)
    for s in idle + [drip]:
        s.close()
    emit({"event": "done", "opened": opened, "closed_by_receiver": closed, "datagrams": datagrams,
          "drip_bytes": drip_bytes})


if __name__ == "__main__":
    main()
