#!/usr/bin/python3
"""Receiver forwarding benchmark, run by hand (not in CI).

Measures, for the program's WebSocket receiver and, in the same run, for a
minimal relay written with python3-websockets doing the same job (check each
16-byte binary message as a frame, write it to the serial port, print one line
per frame):

  * forwarding rate: 5000 frames sent as fast as possible (all client frames
    written in one go), timed from the first byte sent to the last frame read
    back from the pseudo-terminal that stands in for the ESP32's port;
  * per-frame latency: 5000 frames one at a time, each timed from its send to
    its 16 bytes arriving at the pseudo-terminal (p50, p99, max).

The client is a hand-made WebSocket client over a raw socket so that it is not
the bottleneck of either side. Run with Debian's python3 (python3-websockets):

  /usr/bin/python3 bench/wan_forward_bench.py [path/to/velquarin_probe] [frames]

Targets: the receiver forwards at least 20,000 frames/s into a
pseudo-terminal (the serial wire at 115200 baud carries 720) and is faster
than the Python relay in the same run.
"""

import base64
import os
import pty
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

RELAY = r'''
import asyncio, os, sys, tty
import websockets

def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc

port_fd = os.open(sys.argv[2], os.O_RDWR | os.O_NOCTTY)
tty.setraw(port_fd)

async def session(ws, path):
    async for message in ws:
        if isinstance(message, str):
            print("dropping unexpected text message", flush=True)
        elif len(message) != 16:
            print(f"dropping payload with unexpected size: {len(message)} bytes", flush=True)
        elif message[0] != 0xA5 or message[1] != 1 or crc16(message[:14]) != message[14] | message[15] << 8:
            print("dropping invalid frame", flush=True)
        else:
            os.write(port_fd, message)
            seq, servo, motor = int.from_bytes(message[4:6], "little"), \
                int.from_bytes(message[6:8], "little", signed=True), \
                int.from_bytes(message[8:10], "little", signed=True)
            flags = message[2]
            print(f"forwarded frame seq={seq} armed={bool(flags & 1)} "
                  f"bucket_power={bool(flags & 2)} actuator_extend={bool(flags & 4)} "
                  f"servo={servo} motor={motor}", flush=True)

async def main():
    async with websockets.serve(session, "127.0.0.1", int(sys.argv[1]), ping_interval=None):
        print("Waiting for TCP connections...", flush=True)
        await asyncio.Future()

asyncio.run(main())
'''


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def frame(seq):
    body = bytes([0xA5, 1, 0x01, 0]) + struct.pack("<Hhh", seq & 0xFFFF, 300, -300) + bytes(4)
    return body + struct.pack("<H", crc16(body))


def client_message(payload):
    # FIN + binary, masked with a zero key (any key is valid; zero keeps the
    # payload as is, so building 5000 messages costs nothing).
    return bytes([0x82, 0x80 | len(payload)]) + bytes(4) + payload


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Port:
    """A pseudo-terminal: the program writes the slave, we read the master."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def read_exactly(self, n, timeout):
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                data += os.read(self.master, max(n - len(data), 65536))
        return bytes(data)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def drain(stream, lines):
    for _ in stream:
        lines[0] += 1


def start(argv, ready_text):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        if ready_text in line:
            lines = [0]
            threading.Thread(target=drain, args=(process.stdout, lines), daemon=True).start()
            return process, lines
    process.kill()
    raise RuntimeError(f"{argv[0]} did not start")


def handshake(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
         f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("handshake: connection closed")
        response += chunk
    if not response.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"handshake refused: {response[:40]!r}")
    return sock


def measure(name, argv, port, serial, count):
    process, lines = start(argv, "Waiting for TCP connections...")
    try:
        sock = handshake(port)
        # Rate: everything at once.
        payloads = [frame(i) for i in range(count)]
        blob = b"".join(client_message(p) for p in payloads)
        started = time.perf_counter()
        sender = threading.Thread(target=sock.sendall, args=(blob,))
        sender.start()
        received = serial.read_exactly(16 * count, 30)
        elapsed = time.perf_counter() - started
        sender.join()
        if received != b"".join(payloads):
            raise RuntimeError(f"{name}: {len(received)} of {16 * count} bytes, or not in order")
        rate = count / elapsed

        # Latency: one frame at a time.
        latencies = []
        for i in range(count):
            payload = frame(count + i)
            message = client_message(payload)
            sent = time.perf_counter()
            sock.sendall(message)
            got = serial.read_exactly(16, 5)
            latencies.append((time.perf_counter() - sent) * 1000)
            if got != payload:
                raise RuntimeError(f"{name}: frame {i} lost or changed")
        sock.close()
        latencies.sort()
        time.sleep(0.2)
        return {
            "rate": rate,
            "p50": statistics.median(latencies),
            "p99": latencies[int(0.99 * (len(latencies) - 1) + 0.5)],
            "max": latencies[-1],
            "lines": lines[0],
        }
    finally:
        process.kill()
        process.wait()


def main():
    probe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-wan-bench",
                                                              "velquarin_probe")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    results = {}
    serial = Port()
    port = free_port()
    results["receiver"] = measure(
        "receiver",
        [probe, "--wan-recv", f"127.0.0.1:{port}", "--serial-port", serial.path],
        port, serial, count)
    serial.close()
    serial = Port()
    port = free_port()
    results["python relay"] = measure(
        "python relay", ["/usr/bin/python3", "-c", RELAY, str(port), serial.path], port, serial,
        count)
    serial.close()

    print(f"{count} frames each way, loopback, pseudo-terminal as serial port")
    print(f"{'':14} {'frames/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'lines':>6}")
    for name, r in results.items():
        print(f"{name:14} {r['rate']:10.0f} {r['p50']:8.3f} {r['p99']:8.3f} {r['max']:8.3f} "
              f"{r['lines']:6d}")
    ratio = results["receiver"]["rate"] / results["python relay"]["rate"]
    print(f"receiver / python relay forwarding rate: {ratio:.2f}x")
    p50_ratio = results["python relay"]["p50"] / results["receiver"]["p50"]
    print(f"python relay / receiver p50 latency: {p50_ratio:.2f}x")


if __name__ == "__main__":
    main()
