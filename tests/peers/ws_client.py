"""Scripted WebSocket client (python3-websockets) for the receiver's tests.

Usage: ws_client.py URL [--origin ORIGIN]

Opens the TCP connection and prints "tcp connected", then runs the WebSocket
handshake and prints "open" (or "rejected STATUS" / "error TEXT" and exits; a
connection closed with no HTTP answer is tried again, up to 3 times), then
runs one command per line read from standard input and prints one result line
per command, "#N RESULT" for the N-th command (from 1):

  text STRING         send a text message                     -> "sent"
  binary HEX          send a binary message                   -> "sent"
  ping HEX            send a ping, wait up to 5 s for its pong -> "pong HEX" / "no pong"
  close CODE REASON   close with a code and reason            -> "closed CODE"
  close_nocode        send a close frame with no payload      -> "closed CODE"
  wait_closed         wait up to 15 s for the server to close -> "closed CODE"
  exit                leave without closing

"closed CODE" shows the code of the server's close frame (or "None").
"""

import asyncio
import socket
import sys
from urllib.parse import urlsplit

import websockets
from websockets.frames import Close


def emit(line):
    print(line, flush=True)


commands_run = 0

# The receiver closes, without an answer, a connection whose upgrade request
# comes late, and a loaded test machine can hold this process back that long
# between its TCP connect and its request. That is worth another attempt; an
# HTTP answer is not.
HANDSHAKE_ATTEMPTS = 3


def reply(result):
    emit(f"#{commands_run} {result}")


async def read_command(loop):
    line = await loop.run_in_executor(None, sys.stdin.readline)
    return line.rstrip("\n") if line else "exit"


async def wait_closed(ws, timeout):
    try:
        await asyncio.wait_for(ws.wait_closed(), timeout)
    except asyncio.TimeoutError:
        reply("still open")
        return
    rcvd = ws.close_rcvd
    reply(f"closed {rcvd.code if rcvd is not None else 'None'}")


async def main():
    url = sys.argv[1]
    origin = None
    if len(sys.argv) >= 4 and sys.argv[2] == "--origin":
        origin = sys.argv[3]
    parts = urlsplit(url)
    for attempt in range(1, HANDSHAKE_ATTEMPTS + 1):
        try:
            sock = socket.create_connection((parts.hostname, parts.port or 80), timeout=10)
        except OSError as e:
            emit(f"error {e!r}")
            return
        sock.settimeout(None)
        emit("tcp connected")
        try:
            ws = await websockets.connect(
                url, sock=sock, origin=origin, open_timeout=30, ping_interval=None, close_timeout=5
            )
            break
        except websockets.InvalidStatusCode as e:
            emit(f"rejected {e.status_code}")
            return
        except websockets.InvalidMessage as e:
            if attempt < HANDSHAKE_ATTEMPTS:
                emit(f"handshake again after {type(e).__name__}")
                continue
            emit(f"error {e!r}")
            return
        except Exception as e:  # noqa: BLE001 - reported to the test as text
            emit(f"error {e!r}")
            return
    emit("open")
    loop = asyncio.get_running_loop()
    global commands_run
    while True:
        command = await read_command(loop)
        commands_run += 1
        verb, _, rest = command.partition(" ")
        try:
            if verb == "text":
                await ws.send(rest)
                reply("sent")
            elif verb == "binary":
                await ws.send(bytes.fromhex(rest))
                reply("sent")
            elif verb == "ping":
                data = bytes.fromhex(rest)
                waiter = await ws.ping(data)
                try:
                    await asyncio.wait_for(waiter, 5)
                    reply(f"pong {data.hex()}")
                except asyncio.TimeoutError:
                    reply("no pong")
            elif verb == "close":
                code, _, reason = rest.partition(" ")
                await ws.close(int(code), reason)
                rcvd = ws.close_rcvd
                reply(f"closed {rcvd.code if rcvd is not None else 'None'}")
            elif verb == "close_nocode":
                await ws.write_close_frame(Close(1005, ""), b"")
                await wait_closed(ws, 5)
            elif verb == "wait_closed":
                await wait_closed(ws, 15)
            elif verb == "exit":
                return
            else:
                reply(f"unknown command {verb}")
        except websockets.exceptions.ConnectionClosed as e:
            reply(f"connection closed {e!r}")


asyncio.run(main())
