"""Sender (python3-websockets) for the tests of the receiver's relayed telemetry.

Usage: telemetry_client.py URL old|ask SECONDS [KEYFILE]

"ask" puts "Velquarin-Telemetry: 1" in the upgrade request, as a sender of
this version does; "old" leaves it out, as an older sender does. With KEYFILE
the link is keyed (keyed_client.py's handshake, signed frames carrying the
receiver's tokens), open otherwise. Sends a disarmed frame every 50 ms for
SECONDS (or until "failsafe" below, when that comes first after a "stop on
failsafe" line on standard input) and checks every other binary message
against the relayed telemetry layout:

  0  16  telemetry frame (0x5A, version 1, ..., CRC-16/CCITT-FALSE)
  16 8   relay number, rising      24 8  newest frame counter (keyed)
  32 2   ms held                   34 2  reserved, 0
  36 16  keyed: first 16 bytes of HMAC(session key, bytes 0..35)

Prints, one line each:
  header on|off|none      what the 101 response said
  telemetry first         the first relayed telemetry came
  failsafe relay=N        the first one whose state has the failsafe bit
  summary telemetry=N span_ms=S session_ms=T valid=0|1 answers=A supply=MV state=0xSS
          applied_seq_sent=0|1 counters_sent=0|1 held_max_ms=H sizes=...
  done (or "error ...")
span_ms: from the first relayed message to the last; session_ms: from before
the connect to the close. valid: every message had the size of its link, a good tag (keyed), a good
CRC, a rising number and zero reserved bytes; applied_seq_sent: the newest
telemetry's "last applied seq" is one this client sent; counters_sent: every
non-zero counter carried is one of this client's frames (keyed).
"""

import asyncio
import hashlib
import hmac
import os
import struct
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keyed_client  # noqa: E402

HEADER = "Velquarin-Telemetry"
STREAM_ANSWER_SIZE = 48


def emit(line):
    print(line, flush=True)


class Check:
    def __init__(self, keyed, session_key):
        self.keyed = keyed
        self.key = session_key
        self.count = 0
        self.first_at = None
        self.last_at = None
        self.valid = True
        self.number = 0
        self.newest = None
        self.failsafe_said = False
        self.held_max = 0
        self.counters = []
        self.sizes = set()

    def take(self, at, message):
        self.sizes.add(len(message))
        size = 52 if self.keyed else 36
        if len(message) != size:
            self.valid = False
            return
        if self.keyed:
            tag = hmac.new(self.key, message[:36], hashlib.sha256).digest()[:16]
            if not hmac.compare_digest(tag, message[36:]):
                self.valid = False
                return
        tele = message[:16]
        crc_ok = keyed_client.crc16(tele[:14]) == struct.unpack_from("<H", tele, 14)[0]
        number, counter, held, reserved = struct.unpack_from("<QQHH", message, 16)
        if tele[0] != 0x5A or tele[1] != 1 or not crc_ok or number <= self.number or reserved:
            self.valid = False
            return
        self.number = number
        self.count += 1
        if self.first_at is None:
            self.first_at = at
            emit("telemetry first")
        self.last_at = at
        self.newest = tele
        self.held_max = max(self.held_max, held)
        if counter:
            self.counters.append(counter)
        if tele[2] & 0x02 and not self.failsafe_said:
            self.failsafe_said = True
            emit(f"failsafe relay={number}")


async def watch_stdin(stop_on_failsafe):
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    if line.strip() == "stop on failsafe":
        stop_on_failsafe.set()


async def run(url, mode, seconds, key_path):
    headers = {HEADER: "1"} if mode == "ask" else {}
    keyed = key_path is not None
    # No relayed message can have been sent before this.
    started = time.monotonic()
    if keyed:
        session = await keyed_client.open_session(url, keyed_client.read_key(key_path), headers)
        ws = session.ws
        check = Check(True, session.key)
    else:
        ws = await websockets.connect(
            url, extra_headers=headers, open_timeout=10, ping_interval=None, close_timeout=2
        )
        session = None
        check = Check(False, None)
    emit(f"header {ws.response_headers.get(HEADER, 'none')}")

    answers = 0
    others = []
    other_came = asyncio.Event()

    async def read_open():
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    others.append((time.monotonic(), message))
                    other_came.set()
        except websockets.ConnectionClosed:
            pass

    reader = None if keyed else asyncio.create_task(read_open())
    stop_on_failsafe = asyncio.Event()
    stdin_task = asyncio.create_task(watch_stdin(stop_on_failsafe))
    sent_seqs = set()
    sent_counters = set()
    seq = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        seq = (seq + 1) & 0xFFFF
        body = keyed_client.frame(seq, flags=0)
        if keyed:
            counter = keyed_client.counter_now()
            await ws.send(session.sign(body, counter))
            sent_counters.add(counter)
        else:
            await ws.send(body)
        sent_seqs.add(seq)
        pending = session.others if keyed else others
        while pending:
            check.take(*pending.pop(0))
        if stop_on_failsafe.is_set() and check.failsafe_said:
            break
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.2)
    for at, message in session.others if keyed else others:
        check.take(at, message)
    if keyed:
        # Token numbers rise from 1 with each new token the answers bring.
        answers = session.token[0]
    session_ms = int((time.monotonic() - started) * 1000)
    await ws.close()
    if reader:
        reader.cancel()
    stdin_task.cancel()

    newest = check.newest
    span = 0 if check.first_at is None else int((check.last_at - check.first_at) * 1000)
    supply = struct.unpack_from("<H", newest, 6)[0] if newest else 0
    state = newest[2] if newest else 0
    applied = struct.unpack_from("<H", newest, 4)[0] if newest else -1
    counters_ok = all(c in sent_counters for c in check.counters) and (
        not keyed or not newest or bool(check.counters)
    )
    emit(
        f"summary telemetry={check.count} span_ms={span} session_ms={session_ms} "
        f"valid={int(check.valid)} "
        f"answers={answers} supply={supply} state=0x{state:02x} "
        f"applied_seq_sent={int(applied in sent_seqs)} counters_sent={int(counters_ok)} "
        f"held_max_ms={check.held_max} sizes={','.join(str(s) for s in sorted(check.sizes))}"
    )


async def main():
    url, mode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    key_path = sys.argv[4] if len(sys.argv) > 4 else None
    try:
        await run(url, mode, seconds, key_path)
    except Exception as e:  # noqa: BLE001 - reported to the test as text
        emit(f"error {e!r}")
        os._exit(0)
    emit("done")
    # The thread that waits on standard input must not hold the exit back.
    os._exit(0)


asyncio.run(main())
