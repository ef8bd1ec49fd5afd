"""A plain sender of valid command frames (python3-websockets), for the
receiver's fault tests.

Usage: robust_ws_client.py URL --first-seq N --count K [--interval-ms MS] [--hold]

Connects (waiting as long as it takes: the receiver may be busy with another
session, and answers 503 meanwhile, so a 503 is retried every 250 ms, as is a
connection closed with no answer), prints
"open", sends K valid frames with seq N, N+1, ... one per
interval, printing "sent SEQ HEX" for each, then either closes ("closed") or,
with --hold, keeps the connection open without another byte until it is
killed ("holding"). Keep-alive pings are off, so a held connection is silent.
"""

import argparse
import asyncio
import os
import struct
import sys
import time

import websockets

# The frame CRC is shared with the stand-in ESP32 in tools/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from frame_crc import crc16  # noqa: E402


def frame(seq):
    servo = (seq * 37) % 2001 - 1000
    motor = 1000 - (seq * 53) % 2001
    prefix = struct.pack("<BBBBHhh", 0xA5, 0x01, seq % 8, 0, seq & 0xFFFF, servo, motor)
    prefix += b"\0\0\0\0"
    return prefix + struct.pack("<H", crc16(prefix))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--first-seq", type=int, default=0)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--interval-ms", type=int, default=20)
    parser.add_argument("--hold", action="store_true")
    args = parser.parse_args()

    deadline = time.monotonic() + 120
    while True:
        try:
            ws = await websockets.connect(
                args.url, open_timeout=120, ping_interval=None, compression=None, close_timeout=5
            )
            break
        except websockets.exceptions.InvalidStatusCode as e:
            if e.status_code != 503 or time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.25)
        except websockets.exceptions.InvalidMessage:
            # Closed with no answer: the upgrade request came too late for
            # the receiver, this process having been held back.
            if time.monotonic() > deadline:
                raise
    print("open", flush=True)
    for seq in range(args.first_seq, args.first_seq + args.count):
        payload = frame(seq)
        await ws.send(payload)
        print(f"sent {seq} {payload.hex()}", flush=True)
        await asyncio.sleep(args.interval_ms / 1000)
    if args.hold:
        print("holding", flush=True)
        await asyncio.Event().wait()
    await ws.close()
    print("closed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
