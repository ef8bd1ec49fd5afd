"""Hostile traffic against the WebSocket receiver, for a bounded count and time.

Usage: hostile_client.py HOST PORT --seed N --expect FILE

Runs, one after another (the receiver serves one session at a time, so the
order of the forwarded frames is the order they are sent here):

  - connections that send random bytes instead of a handshake, handshakes cut
    halfway, plain HTTP and wrong-version requests, a browser-style request
    with an Origin header, a request with 200 kB of headers, one with a body;
  - a session through python3-websockets mixing valid frames with text and
    binary messages of random sizes and contents, frames with a wrong magic,
    version or CRC, every single-bit corruption of a valid frame, pings, and a
    flood of 200 connections that open and close while the session runs; it
    closes with a reason full of control characters;
  - 16 connections that send most of an upgrade request (with 6 KiB of
    headers) at once, wait, and then complete it while the session above still
    runs: each is answered 503 (busy);
  - two sessions that end with a message over the receiver's 64 KiB limit
    (one frame, then fragments), which must end with close code 1009;
  - raw sessions that each forward one valid frame and then break the protocol
    (a frame announcing an enormous length, unmasked and reserved-bit frames
    carrying a valid command frame, a reserved opcode, bad UTF-8, oversized and
    fragmented control frames, a stray continuation, bad close frames).

Every valid command frame sent is appended, in order, to the file named by
--expect: those bytes, and nothing else, must reach the serial port. The last
line printed gives the receiver's expected drop counts:

  [hostile-expect] valid=N InvalidMagic=N UnsupportedVersion=N CrcMismatch=N OutOfRange=N
                   size=N text=N
"""

import argparse
import asyncio
import base64
import os
import random
import socket
import struct
import sys
import time

import websockets

from frame_crc import crc16

TIMEOUT = 5.0
LIMIT = 64 * 1024  # the receiver's message limit


def with_crc(prefix):
    return prefix + struct.pack("<H", crc16(prefix))


def frame_error(payload):
    """What the receiver must say about a 16-byte payload (None: forward it)."""
    if payload[0] != 0xA5:
        return "InvalidMagic"
    if payload[1] != 0x01:
        return "UnsupportedVersion"
    if crc16(payload[:14]) != struct.unpack("<H", payload[14:16])[0]:
        return "CrcMismatch"
    flags, reserved3, _, servo, motor = struct.unpack("<BBHhh", payload[2:10])
    if not (-1000 <= servo <= 1000 and -1000 <= motor <= 1000):
        return "OutOfRange"
    if flags & 0xF8 or reserved3 or payload[10:14] != b"\0\0\0\0":
        return "OutOfRange"
    return None


class Run:
    def __init__(self, seed, expect_path):
        self.rng = random.Random(seed)
        self.expect = open(expect_path, "wb")
        self.seq = 0
        self.valid = 0
        self.messages = 0
        self.drops = {"InvalidMagic": 0, "UnsupportedVersion": 0, "CrcMismatch": 0,
                      "OutOfRange": 0}
        self.size_drops = 0
        self.text_drops = 0
        self.figures = {}

    def count(self, key, n=1):
        self.figures[key] = self.figures.get(key, 0) + n

    def valid_frame(self):
        """A fresh frame with a valid CRC; now and then with out-of-range
        commands, spare flag bits or reserved bytes set, which the receiver
        must drop (OutOfRange) rather than write what its line would not
        show."""
        rng = self.rng
        flags = rng.randrange(8)
        servo = rng.randint(-1000, 1000)
        motor = rng.randint(-1000, 1000)
        reserved3 = 0
        reserved = b"\0\0\0\0"
        kind = rng.randrange(6)
        if kind == 0:
            servo = rng.choice([10000, -32768, 32767, -2000])
        elif kind == 1:
            flags |= 0xF8
            reserved3 = rng.randrange(256)
            reserved = bytes(rng.randrange(256) for _ in range(4))
        prefix = (
            struct.pack("<BBBBHhh", 0xA5, 0x01, flags, reserved3, self.seq & 0xFFFF, servo, motor)
            + reserved
        )
        self.seq += 1
        return with_crc(prefix)

    def sent_valid(self, payload):
        self.expect.write(payload)
        self.expect.flush()
        self.valid += 1

    def sent_binary(self, payload):
        """Books a binary message that the receiver reads completely."""
        self.messages += 1
        if len(payload) != 16:
            self.size_drops += 1
            return
        error = frame_error(payload)
        if error is None:
            self.sent_valid(payload)
        else:
            self.drops[error] += 1


# ---------------------------------------------------------------- raw sockets


def connect(host, port):
    s = socket.create_connection((host, port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def wait_server_close(s, timeout=TIMEOUT):
    """Reads until the receiver closes the connection; True when it did."""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            if not s.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except (socket.timeout, TimeoutError):
        return False
    return False


def upgrade_request(host, port, extra=""):
    key = base64.b64encode(os.urandom(16)).decode()
    return (
        f"GET /hostile HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
        f"Sec-WebSocket-Version: 13\r\n{extra}\r\n"
    ).encode()


def read_response_head(s):
    data = b""
    s.settimeout(TIMEOUT)
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n", 1)[0].decode(errors="replace")


def ws_frame(opcode, payload, fin=True, masked=True, rsv=0, length=None):
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    n = len(payload) if length is None else length
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def before_handshake(run, host, port):
    rng = run.rng
    # Random bytes where the upgrade request belongs.
    for _ in range(20):
        s = connect(host, port)
        run.count("random_bytes_conns")
        try:
            s.sendall(bytes(rng.randrange(256) for _ in range(rng.randint(1, 4096))))
            s.shutdown(socket.SHUT_WR)
        except OSError:
            # The receiver gave up on the garbage before it all arrived.
            run.count("random_bytes_closed_by_receiver")
            s.close()
            continue
        run.count("random_bytes_closed_by_receiver", wait_server_close(s))
        s.close()
    # Upgrade requests cut off part way, the connection then closed.
    for i in range(10):
        request = upgrade_request(host, port)
        cut = len(request) // 2 if i == 0 else rng.randint(1, len(request) - 1)
        s = connect(host, port)
        s.sendall(request[:cut])
        s.close()
        run.count("cut_handshakes")
    # Well-formed HTTP that is not an acceptable upgrade.
    for name, request in [
        ("plain_http", f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()),
        (
            "wrong_version",
            upgrade_request(host, port).replace(b"Version: 13", b"Version: 8"),
        ),
        ("origin", upgrade_request(host, port, "Origin: http://evil.example\r\n")),
        ("huge_header", upgrade_request(host, port, "X-Filler: " + "f" * 200000 + "\r\n")),
        ("with_body", upgrade_request(host, port, "Content-Length: 10000000\r\n") + b"b" * 4096),
    ]:
        s = connect(host, port)
        try:
            s.sendall(request)
            status = read_response_head(s)
        except OSError:
            status = "x dropped"
        # The status code, or "dropped" when the receiver closed without a word.
        code = status.split(" ")[1] if " " in status else "dropped"
        run.figures[f"{name}_status"] = code
        s.close()


def flood(run, host, port, count=200):
    """Opens count connections without waiting and closes them all at once,
    half with a reset, half with an orderly close."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect((host, port))
        except BlockingIOError:
            pass
        socks.append(s)
    time.sleep(0.2)
    for i, s in enumerate(socks):
        if i % 2 == 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    run.count("flood_conns", count)


def concurrent_handshakes(run, host, port, count=16):
    """count upgrade requests held open together, each completed after a
    pause; books how many were answered 503."""
    socks = []
    for _ in range(count):
        s = connect(host, port)
        request = upgrade_request(host, port, "X-Filler: " + "h" * 6000 + "\r\n")
        s.sendall(request[:-2])
        socks.append(s)
    time.sleep(0.5)
    busy = 0
    for s in socks:
        try:
            s.sendall(b"\r\n")
            if " 503 " in read_response_head(s) + " ":
                busy += 1
        except OSError:
            pass
        s.close()
    run.figures["concurrent_handshakes"] = count
    run.figures["concurrent_handshakes_503"] = busy


# ------------------------------------------------------ python3-websockets


async def open_ws(host, port):
    return await websockets.connect(
        f"ws://{host}:{port}/hostile",
        open_timeout=30,
        ping_interval=None,
        close_timeout=TIMEOUT,
        compression=None,
        max_size=None,
    )


async def mixed_session(run, host, port):
    rng = run.rng
    ws = await open_ws(host, port)

    async def binary(payload):
        await ws.send(payload)
        run.sent_binary(payload)

    async def valid():
        await binary(run.valid_frame())

    sizes = [0, 1, 2, 15, 17, 31, 32, 125, 126, 127, 65535, LIMIT]
    sizes += [rng.randint(0, 5000) for _ in range(60)]
    rng.shuffle(sizes)
    for size in sizes:
        await valid()
        await binary(bytes(rng.randrange(256) for _ in range(size)))
        text = "".join(chr(rng.choice([rng.randint(32, 126), rng.randint(0xA0, 0xD7FF)]))
                       for _ in range(rng.randint(0, 300)))
        await ws.send(text)
        run.messages += 1
        run.text_drops += 1
    # Random 16-byte payloads (the booking decides, should one be valid).
    for _ in range(100):
        await binary(bytes(rng.randrange(256) for _ in range(16)))
    # Wrong magic, wrong version (with a matching CRC), wrong CRC.
    for _ in range(30):
        good = run.valid_frame()
        run.seq -= 1  # not sent as such: the next valid frame reuses the number
        magic = rng.choice([b for b in range(256) if b != 0xA5])
        await binary(bytes([magic]) + good[1:])
        version = rng.choice([b for b in range(256) if b != 0x01])
        await binary(with_crc(good[:1] + bytes([version]) + good[2:14]))
        crc = struct.unpack("<H", good[14:])[0] ^ rng.randint(1, 0xFFFF)
        await binary(good[:14] + struct.pack("<H", crc))
        await valid()
    # Every single-bit corruption of one valid frame.
    good = run.valid_frame()
    for bit in range(128):
        corrupt = bytearray(good)
        corrupt[bit // 8] ^= 1 << (bit % 8)
        await binary(bytes(corrupt))
    await binary(good)
    # Text in fragments, a binary frame in fragments that adds up to a valid
    # frame, and pings that must come back as pongs.
    await ws.send(["frag", "mented ", "text"])
    run.messages += 1
    run.text_drops += 1
    split = run.valid_frame()
    await ws.send([split[:5], split[5:11], split[11:]])
    run.sent_binary(split)
    pongs = 0
    for i in range(5):
        waiter = await ws.ping(bytes([i]) * (i * 25))
        try:
            await asyncio.wait_for(waiter, TIMEOUT)
            pongs += 1
        except asyncio.TimeoutError:
            pass
    run.count("pings", 5)
    run.count("pongs", pongs)
    # A connection flood while this session holds the slot; the session goes on.
    await asyncio.get_running_loop().run_in_executor(None, flood, run, host, port)
    await valid()
    # Concurrent handshakes while the slot is taken: all answered busy.
    await asyncio.get_running_loop().run_in_executor(None, concurrent_handshakes, run, host, port)
    for _ in range(10):
        await valid()
    # The receiver prints the reason; control characters must not reach the
    # operator's terminal as they are.
    await ws.close(code=4000, reason='bye\x1b[2J\x07"\\\r\n')
    run.count("ws_sessions")


async def oversized_session(run, host, port, fragmented):
    ws = await open_ws(host, port)
    for _ in range(5):
        payload = run.valid_frame()
        await ws.send(payload)
        run.sent_binary(payload)
    size = LIMIT + 1024 * 1024
    try:
        if fragmented:
            chunk = b"\x5a" * (128 * 1024)
            await asyncio.wait_for(ws.send([chunk] * (size // len(chunk))), 20)
        else:
            await asyncio.wait_for(ws.send(b"\x5a" * size), 20)
    except (websockets.exceptions.ConnectionClosed, ConnectionError, asyncio.TimeoutError):
        pass
    run.messages += 1
    try:
        await asyncio.wait_for(ws.wait_closed(), TIMEOUT)
    except asyncio.TimeoutError:
        pass
    run.count("oversized_sessions")
    key = "oversized_fragmented_close" if fragmented else "oversized_close"
    rcvd = ws.close_rcvd
    run.figures[key] = rcvd.code if rcvd is not None else "none"
    await ws.close()


# ------------------------------------------------------------ raw sessions


def raw_session(run, host, port, name, attack):
    """Handshakes by hand, forwards one valid frame, then sends the attack
    bytes and waits for the receiver to drop the connection."""
    s = connect(host, port)
    s.sendall(upgrade_request(host, port))
    status = read_response_head(s)
    if " 101 " not in status + " ":
        run.figures[f"raw_{name}"] = "no-upgrade:" + status
        s.close()
        return
    payload = run.valid_frame()
    s.sendall(ws_frame(0x2, payload))
    run.sent_binary(payload)
    try:
        s.sendall(attack)
        closed = wait_server_close(s)
    except OSError:
        closed = True
    run.messages += 1
    run.count("raw_sessions")
    run.count("raw_sessions_dropped_by_receiver", closed)
    if not closed:
        run.figures.setdefault("raw_not_dropped", []).append(name)
    s.close()


def raw_attacks(run):
    smuggled = run.valid_frame()  # a valid command frame inside broken WebSocket framing
    run.seq -= 1
    huge_head = bytes([0x82, 0x80 | 127]) + struct.pack(">Q", 1 << 62) + os.urandom(4)
    return [
        ("huge_length", huge_head + os.urandom(64)),
        ("length_msb_set", bytes([0x82, 0x80 | 127]) + struct.pack(">Q", (1 << 63) | 16)
         + os.urandom(4) + smuggled),
        ("unmasked", ws_frame(0x2, smuggled, masked=False)),
        ("rsv1", ws_frame(0x2, smuggled, rsv=4)),
        ("rsv3", ws_frame(0x2, smuggled, rsv=1)),
        ("reserved_opcode", ws_frame(0x3, smuggled)),
        ("reserved_control_opcode", ws_frame(0xB, smuggled)),
        ("bad_utf8_text", ws_frame(0x1, b"\xff\xfe\xc0\x80bad")),
        ("long_ping", ws_frame(0x9, b"p" * 126)),
        ("fragmented_ping", ws_frame(0x9, b"p", fin=False)),
        ("stray_continuation", ws_frame(0x0, smuggled)),
        ("interrupted_fragments", ws_frame(0x2, smuggled[:8], fin=False)
         + ws_frame(0x2, smuggled[8:])),
        ("close_one_byte", ws_frame(0x8, b"\x03")),
        ("close_reserved_code", ws_frame(0x8, struct.pack(">H", 1005))),
        ("close_bad_utf8_reason", ws_frame(0x8, struct.pack(">H", 1000) + b"\xff")),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--expect", required=True)
    args = parser.parse_args()
    run = Run(args.seed, args.expect)
    started = time.monotonic()

    before_handshake(run, args.host, args.port)
    asyncio.run(mixed_session(run, args.host, args.port))
    asyncio.run(oversized_session(run, args.host, args.port, fragmented=False))
    asyncio.run(oversized_session(run, args.host, args.port, fragmented=True))
    for name, attack in raw_attacks(run):
        raw_session(run, args.host, args.port, name, attack)
    run.expect.close()

    figures = " ".join(f"{k}={v}" for k, v in sorted(run.figures.items()))
    print(f"[hostile-client] seed={args.seed} messages={run.messages} "
          f"seconds={time.monotonic() - started:.2f} {figures}", flush=True)
    print(f"[hostile-expect] valid={run.valid} InvalidMagic={run.drops['InvalidMagic']} "
          f"UnsupportedVersion={run.drops['UnsupportedVersion']} "
          f"CrcMismatch={run.drops['CrcMismatch']} OutOfRange={run.drops['OutOfRange']} "
          f"size={run.size_drops} text={run.text_drops}",
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
