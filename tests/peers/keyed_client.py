"""Keyed sender (python3-websockets) for the receiver's authenticated-link tests.

Usage: keyed_client.py URL KEYFILE SCENARIO [ARGS...]

An independent implementation of the link handshake, the signed frame
messages and the receiver's answers (which bring the freshness tokens each
frame must carry), made with the standard library's hmac and hashlib. Each
scenario waits for the first token, then prints what it did, one line at a
time, and "done" at the end:

  bitflips   for each of the 448 bits of a signed message: a session that
             sends one valid message, then the message with that bit flipped,
             and waits for the receiver to end the session ("flipped 448"
             and "closed 1008 x448" when every one ended that way)
  frames HEX...  one session: each 16-byte frame given, signed, in turn
  once       one session that sends one frame ("sent") and closes
  replay     m1, m2, m1 again; then a second session: a fresh valid message,
             then m1 of the first (which ends that session)
  order      counters t+2000, t+1000 (out of order), t+3000
  unsigned   a plain 16-byte frame, then one valid message
  stall      valid messages every 20 ms for 1 s, then messages signed every
             50 ms over 600 ms but held back and sent in one burst
  notoken    a valid message carrying no token, then one with a token the
             receiver never issued, then a valid one
  held       messages signed every 50 ms for 1.5 s with the tokens of their
             moment, all held back and sent in one burst
  crowd      200 connections that ask for the authenticated link and never
             prove the key ("held 200"); on the line "go" from standard input
             a keyed session sends one frame ("sent")
"""

import asyncio
import hashlib
import hmac
import os
import struct
import sys
import time

import websockets

# The frame CRC is shared with the stand-in ESP32 in tools/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from frame_crc import crc16  # noqa: E402

SUBPROTOCOL = "velquarin-link-v2"
MAGIC = b"VQLK"


def emit(line):
    print(line, flush=True)


def counter_now():
    return time.monotonic_ns() // 1000


def frame(seq, servo=0, motor=0, flags=0x01):
    body = bytearray(16)
    body[0] = 0xA5
    body[1] = 0x01
    body[2] = flags
    struct.pack_into("<Hhh", body, 4, seq, servo, motor)
    struct.pack_into("<H", body, 14, crc16(bytes(body[:14])))
    return bytes(body)


class Session:
    def __init__(self, ws, session_key):
        self.ws = ws
        self.key = session_key
        self.token = (0, 0)
        self.first_token = asyncio.Event()
        # Binary messages other than answers, with their arrival times.
        self.others = []
        self.other_came = asyncio.Event()
        self.reader = asyncio.create_task(self.read_answers())

    async def read_answers(self):
        # Answers: token number, token value, last counter (u64 each), accepted,
        # bound (u32 each), then the first 16 bytes of HMAC(KS, bytes 0..31).
        try:
            async for message in self.ws:
                if isinstance(message, str):
                    continue
                if len(message) != 48:
                    self.others.append((time.monotonic(), message))
                    self.other_came.set()
                    continue
                tag = hmac.new(self.key, message[:32], hashlib.sha256).digest()[:16]
                if not hmac.compare_digest(tag, message[32:]):
                    continue
                number, value = struct.unpack_from("<QQ", message, 0)
                if number > self.token[0]:
                    self.token = (number, value)
                    self.first_token.set()
        except websockets.ConnectionClosed:
            pass

    async def ready(self):
        await asyncio.wait_for(self.first_token.wait(), 5)

    def sign(self, frame_bytes, counter, token=None):
        number, value = self.token if token is None else token
        head = frame_bytes + struct.pack("<QQQ", counter, number, value)
        return head + hmac.new(self.key, head, hashlib.sha256).digest()[:16]

    async def send(self, message):
        await self.ws.send(message)


# The receiver drops, without a word, a connection whose upgrade request or
# key proof comes late, and a loaded test machine can hold this process back
# that long. Such a drop is worth another attempt; an answer (an HTTP status,
# a close code such as 1013 busy) is not. What a scenario tests comes after
# set-up.
SETUP_ATTEMPTS = 3


def dropped_unanswered(e):
    if isinstance(e, websockets.InvalidStatusCode):
        return False
    if isinstance(e, websockets.ConnectionClosed):
        return e.rcvd is None
    return isinstance(e, (websockets.InvalidHandshake, asyncio.TimeoutError, ConnectionError))


async def open_session(url, key, headers=None):
    for attempt in range(1, SETUP_ATTEMPTS + 1):
        try:
            return await try_open_session(url, key, headers)
        except Exception as e:  # noqa: BLE001 - sorted just below
            if attempt == SETUP_ATTEMPTS or not dropped_unanswered(e):
                raise
            emit(f"set-up again after {type(e).__name__}")


async def try_open_session(url, key, headers=None):
    ws = await websockets.connect(
        url,
        subprotocols=[SUBPROTOCOL],
        extra_headers=headers,
        open_timeout=10,
        ping_interval=None,
        close_timeout=2,
    )
    try:
        hello = await asyncio.wait_for(ws.recv(), 5)
        assert len(hello) == 22 and hello[:6] == MAGIC + b"\x02\x01", hello
        rn = hello[6:22]
        sn = os.urandom(16)
        tag = hmac.new(key, b"velquarin link v1 sender\0" + rn + sn, hashlib.sha256).digest()
        await ws.send(MAGIC + b"\x02\x02" + sn + tag)
        accept = await asyncio.wait_for(ws.recv(), 5)
        expected = hmac.new(
            key, b"velquarin link v1 receiver\0" + rn + sn, hashlib.sha256
        ).digest()
        if accept != MAGIC + b"\x02\x03" + expected:
            raise RuntimeError("receiver failed to prove the key")
        session_key = hmac.new(
            key, b"velquarin link v1 session\0" + rn + sn, hashlib.sha256
        ).digest()
        emit("authenticated")
        session = Session(ws, session_key)
        await session.ready()
        return session
    except BaseException:
        # A half-made session must not keep the receiver's only slot.
        ws.transport.abort()
        raise


async def settle():
    # Lets the receiver take in what was sent before the connection closes.
    await asyncio.sleep(0.3)


async def bitflips(url, key):
    closed = {}
    for bit in range(56 * 8):
        s = await open_session(url, key)
        await s.send(s.sign(frame(1), counter_now()))
        message = bytearray(s.sign(frame(2), counter_now()))
        message[bit // 8] ^= 1 << (bit % 8)
        await s.send(bytes(message))
        try:
            await asyncio.wait_for(s.ws.wait_closed(), 5)
        except asyncio.TimeoutError:
            await s.ws.close()
        code = s.ws.close_code
        closed[code] = closed.get(code, 0) + 1
    emit("flipped 448")
    for code, count in sorted(closed.items(), key=lambda item: str(item[0])):
        emit(f"closed {code} x{count}")


async def frames(url, key, *hex_frames):
    s = await open_session(url, key)
    for text in hex_frames:
        await s.send(s.sign(bytes.fromhex(text), counter_now()))
    await settle()
    await s.ws.close()


async def once(url, key):
    s = await open_session(url, key)
    await s.send(s.sign(frame(1), counter_now()))
    emit("sent")
    await settle()
    await s.ws.close()


async def replay(url, key):
    s = await open_session(url, key)
    m1 = s.sign(frame(1), counter_now())
    await s.send(m1)
    await s.send(s.sign(frame(2), counter_now()))
    await s.send(m1)
    await settle()
    await s.ws.close()
    s2 = await open_session(url, key)
    await s2.send(s2.sign(frame(3), counter_now()))
    await s2.send(m1)
    await settle()
    await s2.ws.close()


async def order(url, key):
    s = await open_session(url, key)
    t = counter_now()
    await s.send(s.sign(frame(1), t + 2000))
    await s.send(s.sign(frame(2), t + 1000))
    await s.send(s.sign(frame(3), t + 3000))
    await settle()
    await s.ws.close()


async def unsigned(url, key):
    s = await open_session(url, key)
    await s.send(frame(1))
    await s.send(s.sign(frame(2), counter_now()))
    await settle()
    await s.ws.close()


async def stall(url, key):
    s = await open_session(url, key)
    seq = 0
    for _ in range(50):
        seq += 1
        await s.send(s.sign(frame(seq), counter_now()))
        await asyncio.sleep(0.02)
    held = []
    for _ in range(12):
        seq += 1
        held.append(s.sign(frame(seq), counter_now()))
        await asyncio.sleep(0.05)
    for message in held:
        await s.send(message)
    emit(f"burst last seq={seq}")
    await settle()
    await s.ws.close()


async def notoken(url, key):
    s = await open_session(url, key)
    await s.send(s.sign(frame(1), counter_now(), (0, 0)))
    await s.send(s.sign(frame(2), counter_now(), (s.token[0] + 1000, 1)))
    await s.send(s.sign(frame(3), counter_now()))
    await settle()
    await s.ws.close()


async def held(url, key):
    s = await open_session(url, key)
    messages = []
    for seq in range(1, 31):
        messages.append(s.sign(frame(seq), counter_now()))
        await asyncio.sleep(0.05)
    for message in messages:
        await s.send(message)
    emit("burst 30")
    await settle()
    await s.ws.close()


async def crowd(url, key):
    held = []
    for _ in range(200):
        held.append(
            await websockets.connect(
                url, subprotocols=[SUBPROTOCOL], open_timeout=10, ping_interval=None
            )
        )
    emit("held 200")
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    if line.strip() != "go":
        return
    s = await open_session(url, key)
    await s.send(s.sign(frame(1), counter_now()))
    emit("sent")
    await settle()
    await s.ws.close()
    for ws in held:
        ws.transport.abort()


def read_key(path):
    with open(path, encoding="ascii") as f:
        return bytes.fromhex(f.read().strip())


async def main():
    url, key_path, scenario = sys.argv[1:4]
    key = read_key(key_path)
    try:
        await globals()[scenario](url, key, *sys.argv[4:])
    except Exception as e:  # noqa: BLE001 - reported to the test as text
        emit(f"error {e!r}")
        return
    emit("done")


if __name__ == "__main__":
    asyncio.run(main())
