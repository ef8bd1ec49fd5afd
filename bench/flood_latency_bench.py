#!/usr/bin/python3
"""What a flood of empty connections costs the receiver, run by hand.

Starts the program's receiver (open link, a line per frame, as an operator
runs it) on a pseudo-terminal, opens one session with a hand-made WebSocket
client, and sends frames one at a time, 20 ms apart, timing each from its
send to its 16 bytes arriving at the pseudo-terminal:

  * with no flood;
  * while empty TCP connections (never a byte sent) arrive at 1,000 a second
    from one address (127.0.0.2);
  * while they arrive at 300 a second spread over 50 addresses
    (127.0.0.10 .. 127.0.0.59; loopback aliases need no set-up on Linux).

Then, with no session up, the same 1,000-a-second flood for 3 s: how many
lines the receiver printed a second (each refused connection used to print
3 to 4).

  /usr/bin/python3 bench/flood_latency_bench.py [path/to/velquarin_probe] [frames]

Goal: a flood costs a frame no forwarding delay (p99 within a few ms of the
no-flood row); the lines stay a handful a second.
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
sys.path.insert(0, os.path.join(ROOT, "tools"))
from frame_crc import crc16  # noqa: E402


def frame(seq):
    body = bytearray(16)
    body[0], body[1], body[2] = 0xA5, 0x01, 0x01
    struct.pack_into("<Hhh", body, 4, seq & 0xFFFF, 0, 0)
    struct.pack_into("<H", body, 14, crc16(bytes(body[:14])))
    return bytes(body)


def ws_binary(payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x82, 0x80 | len(payload)]) + mask + masked


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Receiver:
    def __init__(self, binary):
        self.master, slave = pty.openpty()
        tty.setraw(self.master)
        self.slave_path = os.ttyname(slave)
        self.port = free_port()
        self.proc = subprocess.Popen(
            [binary, "--wan-recv", f"127.0.0.1:{self.port}", "--serial-port", self.slave_path],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = 0
        self.lock = threading.Lock()
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        os.close(slave)
        if not self.ready.wait(10):
            raise RuntimeError("receiver did not start")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines += 1
            if b"Waiting for TCP connections" in line:
                self.ready.set()

    def line_count(self):
        with self.lock:
            return self.lines

    def session(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        if b" 101 " not in head:
            raise RuntimeError(head.decode(errors="replace"))
        return s

    def latencies(self, s, count, seq0):
        out = []
        for i in range(count):
            while select.select([self.master], [], [], 0)[0]:
                os.read(self.master, 4096)
            start = time.monotonic()
            s.sendall(ws_binary(frame(seq0 + i)))
            got = 0
            while got < 16:
                if not select.select([self.master], [], [], 2)[0]:
                    break
                got += len(os.read(self.master, 4096))
            out.append((time.monotonic() - start) * 1000)
            time.sleep(0.02)
        return out

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Flood:
    """Empty connections at `rate` a second from `sources`, each closed after
    a second by us if the receiver has not dropped it."""

    def __init__(self, port, rate, sources):
        self.port, self.rate, self.sources = port, rate, sources
        self.stop_flag = threading.Event()
        self.opened = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        held = []
        start = time.monotonic()
        n = 0
        while not self.stop_flag.is_set():
            due = start + n / self.rate
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            s = socket.socket()
            s.setblocking(False)
            try:
                s.bind((self.sources[n % len(self.sources)], 0))
                s.connect_ex(("127.0.0.1", self.port))
                held.append((time.monotonic(), s))
                self.opened += 1
            except OSError:
                s.close()
            n += 1
            while held and held[0][0] < time.monotonic() - 1.0:
                held.pop(0)[1].close()
        for _, s in held:
            s.close()
        self.seconds = time.monotonic() - start

    def __enter__(self):
        self.thread.start()
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join()


def summary(name, values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    return (f"{name}: p50 {statistics.median(values):.2f} ms, p99 {p99:.2f} ms, "
            f"max {values[-1]:.2f} ms")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench",
                                                                  "velquarin_probe")
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    one = ["127.0.0.2"]
    spread = [f"127.0.0.{i}" for i in range(10, 60)]

    receiver = Receiver(binary)
    try:
        s = receiver.session()
        print(summary("frame latency through the receiver, no flood",
                      receiver.latencies(s, frames, 0)))
        with Flood(receiver.port, 1000, one) as flood:
            lat = receiver.latencies(s, frames, 10000)
        print(summary("frame latency through the receiver, 1000 empty connections/s from one "
                      "address", lat) + f" ({flood.opened / flood.seconds:.0f}/s reached)")
        with Flood(receiver.port, 300, spread) as flood:
            lat = receiver.latencies(s, frames, 20000)
        print(summary("frame latency through the receiver, 300 empty connections/s from 50 "
                      "addresses", lat) + f" ({flood.opened / flood.seconds:.0f}/s reached)")
        s.close()
        time.sleep(1.5)
        before = receiver.line_count()
        with Flood(receiver.port, 1000, one) as flood:
            time.sleep(3)
        time.sleep(1.2)
        lines = receiver.line_count() - before
        print(f"receiver lines/s during a flood with no session: {lines / (flood.seconds + 1.2):.1f} "
              f"({flood.opened} connections in {flood.seconds:.1f} s)")
    finally:
        receiver.stop()


if __name__ == "__main__":
    main()
