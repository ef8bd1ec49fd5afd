"""Attacks on the receiver and the sender, for the hardening tests.

Usage: link_attacker.py SCENARIO ARGS...

  relay LISTEN_PORT RECEIVER_URL MODE
        A man in the middle without the key: a sender connects to
        LISTEN_PORT, the relay passes the receiver's HELLO and the sender's
        PROOF and the receiver's ACCEPT along, then drops everything the
        sender sends. MODE "junk" sends one 56-byte message with a bad tag to
        the receiver every second; MODE "silent" sends nothing. MODE "late"
        is no attack but a slow start: it passes everything both ways and
        holds only the receiver's first answer after ACCEPT for 300 ms.
        Prints
        "relayed handshake", then "junk N" per message sent, and "receiver
        closed CODE" when the receiver ends the relayed session.
  close_reason RECEIVER_URL
        An open-link sender that closes with a reason holding C1 controls
        (U+009B CSI, U+0085 NEL) and prints "closed".
  huge_hello LISTEN_PORT [SIZE]
        A keyed receiver's impostor: accepts the upgrade with the link
        subprotocol and answers with a binary message of SIZE bytes (default
        16 MiB) as its HELLO.
        Prints "listening", then "sent N" once the message is written (or
        "write failed" when the sender hung up first).

  flood RECEIVER_PORT RATE SOURCES SECONDS
        Empty TCP connections (not one byte sent) at RATE a second, from
        SOURCES loopback addresses (127.0.0.2 alone for 1, else 127.0.0.10
        onwards), each closed after a second unless the receiver dropped it;
        for SECONDS (0: until killed). Prints "flooding", then "opened N in
        S s" at the end.
  halfopen RECEIVER_PORT SOURCES PER_SOURCE SECONDS
        Half-open keyed handshakes: PER_SOURCE connections from each of
        SOURCES loopback addresses (127.0.1.1 onwards) that send a complete
        upgrade request for the authenticated link and then never prove the
        key; each one the receiver closes is opened again at once, for
        SECONDS. Prints "holding N" once all are open the first time, then
        "opened N closed M" at the end.
  holder RECEIVER_PORT KEYFILE DELAY_MS TRIALS
        The key holder behind a slow path: a user-space TCP relay on
        127.0.0.1 that delays every byte by DELAY_MS in each direction, and
        TRIALS keyed handshakes through it, one after the other, each given
        4 s. Prints "trial I ok" or "trial I failed: WHY", then "got K of N".

Every scenario runs until it is killed, except close_reason, holder and a
flood with SECONDS.
"""

import asyncio
import hashlib
import hmac
import os
import socket
import sys
import time

import websockets

SUBPROTOCOL = "velquarin-link-v2"


def emit(line):
    print(line, flush=True)


async def relay(listen_port, receiver_url, mode):
    async def handle(sender):
        upstream = await websockets.connect(
            receiver_url, subprotocols=[SUBPROTOCOL], ping_interval=None, open_timeout=10
        )
        hello = await upstream.recv()
        await sender.send(hello)
        proof = await sender.recv()
        await upstream.send(proof)
        accept = await upstream.recv()
        await sender.send(accept)
        emit("relayed handshake")

        if mode == "late":
            await pass_with_late_answer(sender, upstream)
            return

        async def swallow():
            try:
                async for _ in sender:
                    pass
            except websockets.ConnectionClosed:
                pass

        asyncio.ensure_future(swallow())
        sent = 0
        try:
            while True:
                if mode == "junk":
                    await upstream.send(os.urandom(56))
                    sent += 1
                    emit(f"junk {sent}")
                await asyncio.sleep(1.0)
                if upstream.close_code is not None:
                    break
        except websockets.ConnectionClosed:
            pass
        await upstream.wait_closed()
        emit(f"receiver closed {upstream.close_code}")

    async with websockets.serve(
        handle, "127.0.0.1", listen_port, subprotocols=[SUBPROTOCOL], ping_interval=None
    ):
        emit("listening")
        await asyncio.Future()


async def pass_with_late_answer(sender, upstream):
    async def down():
        first = True
        async for message in upstream:
            if first:
                await asyncio.sleep(0.3)
                first = False
            await sender.send(message)

    async def up():
        async for message in sender:
            await upstream.send(message)

    try:
        await asyncio.gather(down(), up())
    except websockets.ConnectionClosed:
        pass
    await upstream.close()
    await sender.close()


async def close_reason(receiver_url):
    ws = await websockets.connect(receiver_url, ping_interval=None, open_timeout=10)
    await ws.close(code=1000, reason="x\u009b31mred\u0085line\u0080end")
    emit("closed")


async def huge_hello(listen_port, size):
    async def handle(ws):
        try:
            await ws.send(b"\x00" * size)
            emit(f"sent {size}")
        except websockets.ConnectionClosed:
            emit("write failed")
        await ws.wait_closed()

    async with websockets.serve(
        handle,
        "127.0.0.1",
        listen_port,
        subprotocols=[SUBPROTOCOL],
        ping_interval=None,
        max_size=None,
    ):
        emit("listening")
        await asyncio.Future()


def flood(receiver_port, rate, sources, seconds):
    addresses = ["127.0.0.2"] if sources == 1 else [f"127.0.0.{10 + i}" for i in range(sources)]
    held = []
    opened = 0
    start = time.monotonic()
    emit("flooding")
    n = 0
    while seconds == 0 or time.monotonic() - start < seconds:
        due = start + n / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((addresses[n % len(addresses)], 0))
            s.connect_ex(("127.0.0.1", receiver_port))
            held.append((time.monotonic(), s))
            opened += 1
        except OSError:
            s.close()
        n += 1
        while held and held[0][0] < time.monotonic() - 1.0:
            held.pop(0)[1].close()
    for _, s in held:
        s.close()
    emit(f"opened {opened} in {time.monotonic() - start:.1f} s")


def halfopen(receiver_port, sources, per_source, seconds):
    import resource
    import selectors

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = (
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: %s\r\n\r\n"
        % (receiver_port, SUBPROTOCOL)).encode()
    addresses = [f"127.0.1.{1 + i}" for i in range(sources)]
    selector = selectors.DefaultSelector()
    opened = 0
    closed = 0

    def open_one(address):
        nonlocal opened
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((address, 0))
            s.connect_ex(("127.0.0.1", receiver_port))
        except OSError:
            s.close()
            return
        selector.register(s, selectors.EVENT_WRITE, [address, False])
        opened += 1

    start = time.monotonic()
    for address in addresses:
        for _ in range(per_source):
            open_one(address)
    said_holding = False
    while time.monotonic() - start < seconds:
        for key, events in selector.select(timeout=0.05):
            s = key.fileobj
            address, sent = key.data
            gone = False
            if not sent and events & selectors.EVENT_WRITE:
                try:
                    s.send(request)
                    key.data[1] = True
                    selector.modify(s, selectors.EVENT_READ, key.data)
                except OSError:
                    gone = True
            elif events & selectors.EVENT_READ:
                try:
                    gone = s.recv(65536) == b""
                except OSError:
                    gone = True
            if gone:
                selector.unregister(s)
                s.close()
                closed += 1
                open_one(address)
        if not said_holding and opened >= sources * per_source:
            said_holding = True
            emit(f"holding {opened}")
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    emit(f"opened {opened} closed {closed}")


async def delayed_pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            loop.call_later(delay, writer.write, data)
    except (ConnectionError, OSError):
        pass
    loop.call_later(delay, writer.close)


async def holder(receiver_port, key_path, delay_ms, trials):
    with open(key_path, encoding="ascii") as f:
        key = bytes.fromhex(f.read().strip())
    delay = delay_ms / 1000.0

    async def relay(client_reader, client_writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", receiver_port)
        await asyncio.gather(delayed_pipe(client_reader, up_writer, delay),
                             delayed_pipe(up_reader, client_writer, delay))

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    url = f"ws://127.0.0.1:{port}/"
    good = 0
    for trial in range(1, trials + 1):
        try:
            ws = await websockets.connect(url, subprotocols=[SUBPROTOCOL], open_timeout=4,
                                          ping_interval=None, close_timeout=1)
            hello = await asyncio.wait_for(ws.recv(), 4)
            rn = hello[6:22]
            sn = os.urandom(16)
            tag = hmac.new(key, b"velquarin link v1 sender\0" + rn + sn, hashlib.sha256).digest()
            await ws.send(b"VQLK\x02\x02" + sn + tag)
            accept = await asyncio.wait_for(ws.recv(), 4)
            if len(accept) != 38 or accept[5] != 3:
                raise RuntimeError(f"no accept: {accept!r}")
            await ws.close()
            good += 1
            emit(f"trial {trial} ok")
        except Exception as e:  # noqa: BLE001 - reported as text
            emit(f"trial {trial} failed: {e!r}")
        await asyncio.sleep(0.2)
    server.close()
    emit(f"got {good} of {trials}")


async def main():
    scenario = sys.argv[1]
    args = sys.argv[2:]
    if scenario == "relay":
        await relay(int(args[0]), args[1], args[2])
    elif scenario == "close_reason":
        await close_reason(args[0])
    elif scenario == "huge_hello":
        await huge_hello(int(args[0]), int(args[1]) if len(args) > 1 else 16 * 1024 * 1024)
    elif scenario == "flood":
        await asyncio.get_running_loop().run_in_executor(
            None, flood, int(args[0]), float(args[1]), int(args[2]), float(args[3]))
    elif scenario == "halfopen":
        await asyncio.get_running_loop().run_in_executor(
            None, halfopen, int(args[0]), int(args[1]), int(args[2]), float(args[3]))
    elif scenario == "holder":
        await holder(int(args[0]), args[1], float(args[2]), int(args[3]))
    else:
        emit(f"error unknown scenario {scenario}")


asyncio.run(main())
