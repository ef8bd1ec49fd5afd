"""WebSocket server (python3-websockets) standing in for the receiver.

Usage: ws_server.py [--port PORT] [--close-after N] [--show-pings]

Listens on 127.0.0.1 (on PORT, or on a free port) and prints "listening PORT". For every
connection it prints "connected path=PATH origin=ORIGIN", then one line per
message: "binary LENGTH HEX" or "text TEXT", and "disconnected CODE" when the
connection ends. With --close-after N it closes each connection (code 1001)
after N messages. With --show-pings it also prints "ping LENGTH HEX" for every
ping it answers.
"""

import argparse
import asyncio

import websockets


def emit(line):
    print(line, flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--close-after", type=int, default=None)
    parser.add_argument("--show-pings", action="store_true")
    args = parser.parse_args()

    class ShowingPings(websockets.WebSocketServerProtocol):
        async def pong(self, data=b""):
            if isinstance(data, bytes):
                emit(f"ping {len(data)} {data.hex()}")
            await super().pong(data)

    close_after = args.close_after

    async def handler(ws, path):
        origin = ws.request_headers.get("Origin")
        emit(f"connected path={path} origin={origin}")
        count = 0
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    emit(f"binary {len(message)} {message.hex()}")
                else:
                    emit(f"text {message}")
                count += 1
                if close_after is not None and count >= close_after:
                    await ws.close(1001, "going away")
                    break
        except websockets.exceptions.ConnectionClosed:
            pass
        rcvd = ws.close_rcvd
        emit(f"disconnected {rcvd.code if rcvd is not None else 'None'}")

    extra = {"create_protocol": ShowingPings} if args.show_pings else {}
    async with websockets.serve(
        handler, "127.0.0.1", args.port, ping_interval=None, **extra
    ) as server:
        port = server.sockets[0].getsockname()[1]
        emit(f"listening {port}")
        await asyncio.Future()


asyncio.run(main())
