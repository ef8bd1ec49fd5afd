"""An attacker on the path of the keyed link's datagrams, for the datagram tests.

Usage: datagram_relay.py LISTEN_PORT RECEIVER_PORT MODE

The real sender connects to 127.0.0.1:LISTEN_PORT. Its TCP connection is
passed through unchanged to the receiver's 127.0.0.1:RECEIVER_PORT; its
datagrams to UDP LISTEN_PORT are sent on to the receiver's UDP RECEIVER_PORT
from a socket of the relay's own, and what the receiver answers there goes back
to the sender from UDP LISTEN_PORT. No key is known here. MODE, from the 20th
datagram on:

  pass     nothing more.
  replay   every 10th datagram is sent twice more, once at once and once
           again 200 ms later.
  reorder  every 10th datagram is held and sent after the one that follows.
  forge    every 10th datagram goes after two copies of itself, one with a
           bit of its tag and one with a bit of its frame flipped (ahead of
           the original, so that their counters still rise and only the tag
           gives them away).
  nat      once, the sender's datagrams move to a new socket of the relay's
           (a new source port, as a NAT that lost its mapping would do).
  telemetry
           the sender's datagrams pass; of the relayed telemetry the receiver
           sends back (52 bytes), every 3rd goes after a forgery that claims
           "armed=0 failsafe=0" at 4.32 V under the next relay number with a
           random tag, and after a replay of a genuine one at least 2 s old.

Prints "listening", then one line per act ("replayed N", "reordered N",
"forged N", "moved to port P", "forged telemetry N", "replayed telemetry N"), and every second "answers old=A new=B": the
answers the receiver sent to the first socket and (nat) to the new one.
Runs until killed.
"""

import os
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from frame_crc import crc16  # noqa: E402

RELAYED_KEYED_SIZE = 52
FORGED_SUPPLY_MV = 4321


def forged_telemetry(genuine):
    """The genuine message's telemetry turned into a calm, disarmed machine at
    an unusual voltage, under the next relay number, with a tag of chance."""
    seq, = struct.unpack_from("<H", genuine, 4)
    uptime, = struct.unpack_from("<H", genuine, 12)
    body = struct.pack("<BBBBHHHHH", 0x5A, 0x01, 0x00, 0, seq, FORGED_SUPPLY_MV, 0, 0, uptime)
    frame = body + struct.pack("<H", crc16(body))
    number, = struct.unpack_from("<Q", genuine, 16)
    return frame + struct.pack("<Q", number + 1) + genuine[24:36] + os.urandom(16)


def emit(line):
    print(line, flush=True)


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for sock in (source, sink):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_tcp(listen_port, receiver_port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(8)
    while True:
        sender, _ = listener.accept()
        upstream = socket.create_connection(("127.0.0.1", receiver_port))
        for sock in (sender, upstream):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=pipe, args=(sender, upstream), daemon=True).start()
        threading.Thread(target=pipe, args=(upstream, sender), daemon=True).start()


def new_upstream(receiver_port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.connect(("127.0.0.1", receiver_port))
    return sock


def serve_udp(listen_port, receiver_port, mode):
    near = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    near.bind(("127.0.0.1", listen_port))
    first = new_upstream(receiver_port)
    upstream = first
    sockets = [near, first]
    sender = None
    seen = 0
    acts = 0
    held = None
    later = []  # (when, datagram)
    answers = {"old": 0, "new": 0}
    telemetry = []  # (when, message) of the genuine relayed telemetry
    telemetry_acts = 0
    next_report = time.monotonic() + 1
    emit("listening")
    while True:
        now = time.monotonic()
        timeout = max(0.0, min([next_report] + [when for when, _ in later]) - now)
        readable, _, _ = select.select(sockets, [], [], timeout)
        now = time.monotonic()
        for when, datagram in [entry for entry in later if entry[0] <= now]:
            upstream.send(datagram)
        later = [entry for entry in later if entry[0] > now]
        if now >= next_report:
            emit(f"answers old={answers['old']} new={answers['new']}")
            next_report = now + 1
        for sock in readable:
            try:
                datagram, source = sock.recvfrom(65536)
            except OSError:
                continue
            if sock is not near:
                answers["old" if sock is first else "new"] += 1
                if sender is None:
                    continue
                if mode == "telemetry" and len(datagram) == RELAYED_KEYED_SIZE:
                    telemetry.append((now, datagram))
                    if len(telemetry) % 3 == 0:
                        telemetry_acts += 1
                        near.sendto(forged_telemetry(datagram), sender)
                        emit(f"forged telemetry {telemetry_acts}")
                        old = [message for when, message in telemetry if when < now - 2.0]
                        if old:
                            near.sendto(datagram, sender)
                            near.sendto(old[-1], sender)
                            emit(f"replayed telemetry {telemetry_acts}")
                            continue
                near.sendto(datagram, sender)
                continue
            sender = source
            seen += 1
            active = seen >= 20 and seen % 10 == 0
            if mode == "replay" and active:
                upstream.send(datagram)
                upstream.send(datagram)
                later.append((now + 0.2, datagram))
                acts += 1
                emit(f"replayed {acts}")
                continue
            if mode == "reorder":
                if active and held is None:
                    held = datagram
                    continue
                upstream.send(datagram)
                if held is not None:
                    upstream.send(held)
                    held = None
                    acts += 1
                    emit(f"reordered {acts}")
                continue
            if mode == "forge" and active:
                for index in (len(datagram) - 1, 3):
                    forged = bytearray(datagram)
                    forged[index] ^= 0x01
                    upstream.send(bytes(forged))
                acts += 1
                emit(f"forged {acts}")
            upstream.send(datagram)
            if mode == "nat" and seen == 20 and upstream is first:
                upstream = new_upstream(receiver_port)
                sockets.append(upstream)
                emit(f"moved to port {upstream.getsockname()[1]}")


def main():
    listen_port, receiver_port, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    threading.Thread(target=serve_tcp, args=(listen_port, receiver_port), daemon=True).start()
    serve_udp(listen_port, receiver_port, mode)


if __name__ == "__main__":
    main()
