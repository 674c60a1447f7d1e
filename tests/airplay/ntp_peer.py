"""The sender's side of the NTP-style timing exchange, for the timing-server
tests: UDP sockets on loopback and Python's own clock.

  python3 ntp_peer.py

stdin: one JSON command per line; stdout: one JSON answer per line. Times
are 64-bit NTP timestamps (seconds since 1900 in the high 32 bits, a
1/2^32 fraction in the low 32) written as decimal text.
  {"op":"bind","name":N,"address":"127.0.0.1"}      -> {"port"}
  {"op":"request","name":N,"port":P,"head_hex":H,"tail_hex":T}
        sends a 32-byte request (bytes 0-7 from head_hex, 8-23 from tail_hex
        or zeros, 24-31 = now) and waits for the answer
        -> {"sent_hex","reply_hex","t_send","t_recv"} or {"reply_hex":null}
  {"op":"send_hex","name":N,"port":P,"hex":H}        any datagram
  {"op":"collect","name":N,"seconds":S,"respond":bool,"respond_to":[i...]}
        receives the server's datagrams for S seconds; answers requests
        (all when respond, else those whose index is listed) with a 0x53
        response whose transmit time is now
        -> {"packets":[{"hex","arrival","from_port","answered_transmit"}]}
"""
import json
import select
import socket
import sys
import time

NTP_UNIX_OFFSET = 2208988800


def ntp_now():
    ns = time.time_ns()
    seconds, rest = divmod(ns, 1_000_000_000)
    return (((seconds + NTP_UNIX_OFFSET) & 0xFFFFFFFF) << 32) | ((rest << 32) // 1_000_000_000)


sockets = {}


def run(cmd):
    op = cmd["op"]
    if op == "bind":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((cmd.get("address", "127.0.0.1"), cmd.get("port", 0)))
        sockets[cmd["name"]] = s
        return {"port": s.getsockname()[1]}
    s = sockets[cmd["name"]]
    if op == "request":
        head = bytes.fromhex(cmd.get("head_hex", "80d20007" + "00" * 4))
        tail = bytes.fromhex(cmd.get("tail_hex", "00" * 16))
        t_send = ntp_now()
        packet = head + tail + t_send.to_bytes(8, "big")
        s.sendto(packet, ("127.0.0.1", cmd["port"]))
        ready, _, _ = select.select([s], [], [], cmd.get("timeout", 2.0))
        if not ready:
            return {"sent_hex": packet.hex(), "reply_hex": None}
        data, _ = s.recvfrom(2048)
        t_recv = ntp_now()
        return {"sent_hex": packet.hex(), "reply_hex": data.hex(), "t_send": str(t_send), "t_recv": str(t_recv)}
    if op == "send_hex":
        s.sendto(bytes.fromhex(cmd["hex"]), ("127.0.0.1", cmd["port"]))
        return {"sent": len(cmd["hex"]) // 2}
    if op == "collect":
        end = time.monotonic() + cmd["seconds"]
        packets = []
        respond_to = set(cmd.get("respond_to", []))
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([s], [], [], left)
            if not ready:
                continue
            data, source = s.recvfrom(2048)
            entry = {"hex": data.hex(), "arrival": str(ntp_now()), "from_port": source[1],
                     "monotonic": time.monotonic(), "answered_transmit": None}
            if len(data) >= 32 and data[1] & 0x7F == 0x52 and (cmd.get("respond") or len(packets) in respond_to):
                transmit = ntp_now()
                reply = bytes([0x80, 0xD3]) + data[2:8] + data[24:32] + transmit.to_bytes(8, "big") \
                    + transmit.to_bytes(8, "big")
                s.sendto(reply, source)
                entry["answered_transmit"] = str(transmit)
            packets.append(entry)
        return {"packets": packets}
    raise ValueError("unknown op " + op)


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = run(json.loads(line))
        except Exception as e:  # reported to the test, which fails on it
            answer = {"error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
