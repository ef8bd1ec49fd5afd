#!/usr/bin/python3
"""Receiver forwarding benchmark, run by hand (not in CI).

Measures the program's WebSocket receiver on an open link and on an
authenticated one (--link-key), each with a line per frame and with --quiet,
and, in the same run, a minimal relay written with python3-websockets doing
the open receiver's job (check each 16-byte binary message as a frame, write
it to the serial port, print one line per frame):

  * forwarding rate: N frames sent as fast as the receiver takes them (all
    client messages written in one go), timed from the first byte sent to the
    last frame read back from the pseudo-terminal that stands in for the
    ESP32's port; best of five runs, each against a fresh process, the
    configurations taking turns so that the host's load falls on all alike;
  * CPU per forwarded frame: the receiving process's CPU time (all threads,
    nanoseconds from /proc/PID/task/*/schedstat) over a rate run, divided by
    N; the median of the five runs;
  * per-frame latency: N frames one at a time, each timed from its send to its
    16 bytes arriving at the pseudo-terminal (p50, p99, max).
  * --telemetry's cost: the quiet open receiver's CPU per frame at a
    sender's pace (50 frames/s, one at a time, 5 s) while the machine's side
    of the pseudo-terminal sends a telemetry frame every 100 ms, without and
    with --telemetry; the median of three runs each. And the frame latency
    of those runs, with --telemetry, while the port is flooded with
    telemetry and noise (a runaway board) against the 100 ms telemetry.

The client is a hand-made WebSocket client over a raw socket so that it is not
the bottleneck of any side. For the authenticated link it proves the key and
signs the frames itself with the standard library's hmac and hashlib
(HMAC-SHA-256), apart from the program's own code. The rate run's messages are
signed ahead with counters 1 ms apart and the first freshness token (the
receiver runs with the largest age bound, 5000 ms, for it), so that however slowly a receiver takes
them none is late enough for the stale-command guard; the latency run signs
each message just before it is sent (outside the timed span), with the
current monotonic time as its counter, as the program's sender does.

Run with Debian's python3 (python3-websockets):

  /usr/bin/python3 bench/wan_forward_bench.py [path/to/velquarin_probe] [frames]

Targets: the receiver forwards at least 20,000 frames/s into a
pseudo-terminal (the serial wire at 115200 baud carries 720), is faster than
the Python relay in the same run, and forwards at least 80 % as many frames
a second on the authenticated link as on the open one.
"""

import base64
import glob
import hashlib
import hmac
import os
import pty
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ROUNDS = 5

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

SUBPROTOCOL = "velquarin-link-v2"
LINK_HEADER = b"VQLK\x02"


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
    # payload as is, so building thousands of messages costs nothing).
    assert len(payload) < 126
    return bytes([0x82, 0x80 | len(payload)]) + bytes(4) + payload


# The paced runs: a sender's pace, frames one at a time.
PACED_RATE = 50
PACED_SECONDS = 5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ns(pid):
    """CPU time of every thread of the process so far, in nanoseconds."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path, encoding="ascii") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total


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


def drain(fd, lines):
    # Raw reads of large chunks: the reader must never be what holds the
    # receiver back (a full pipe blocks its console writes).
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return
        lines[0] += chunk.count(b"\n")


def start(argv, ready_text):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
    fd = process.stdout.fileno()
    seen = b""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
        chunk = os.read(fd, 65536) if ready else b""
        if not chunk:
            break
        seen += chunk
        at = seen.find(ready_text.encode())
        if at >= 0:
            lines = [seen[at:].count(b"\n") - 1]
            threading.Thread(target=drain, args=(fd, lines), daemon=True).start()
            return process, lines
    process.kill()
    process.wait()
    raise RuntimeError(f"{argv[0]} did not start")


def read_server_message(sock):
    """One unmasked, unfragmented binary message from the server."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("link handshake: connection closed")
            data += chunk
        return data

    opcode, length = exactly(2)
    if length == 126:
        length = struct.unpack(">H", exactly(2))[0]
    payload = exactly(length)
    if opcode & 0x0F == 0x8:
        raise RuntimeError(f"link handshake: receiver closed: {payload[2:]!r}")
    return payload


class Link:
    """A raw WebSocket connection; with a key, after both ends proved it."""

    def __init__(self, port, key=None):
        self.session_key = None
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        nonce = base64.b64encode(os.urandom(16)).decode()
        protocol = f"Sec-WebSocket-Protocol: {SUBPROTOCOL}\r\n" if key else ""
        self.sock.sendall(
            (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
             f"Connection: Upgrade\r\nSec-WebSocket-Key: {nonce}\r\n"
             f"Sec-WebSocket-Version: 13\r\n{protocol}\r\n").encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError("handshake: connection closed")
            response += chunk
        if not response.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"handshake refused: {response[:40]!r}")
        if key:
            self.prove(key)

    def prove(self, key):
        hello = read_server_message(self.sock)
        if len(hello) != 22 or hello[:6] != LINK_HEADER + b"\x01":
            raise RuntimeError(f"unexpected link hello {hello!r}")
        rn, sn = hello[6:22], os.urandom(16)

        def tag(label):
            return hmac.new(key, label + b"\0" + rn + sn, hashlib.sha256).digest()

        self.sock.sendall(client_message(LINK_HEADER + b"\x02" + sn +
                                         tag(b"velquarin link v1 sender")))
        accept = read_server_message(self.sock)
        if accept != LINK_HEADER + b"\x03" + tag(b"velquarin link v1 receiver"):
            raise RuntimeError("receiver failed to prove the key")
        self.session_key = tag(b"velquarin link v1 session")
        # The receiver's answers bring the freshness tokens every frame must
        # carry; a thread keeps the newest while the main thread sends.
        self.token = (0, 0)
        self.take_answer(read_server_message(self.sock))
        threading.Thread(target=self.read_answers, daemon=True).start()

    def take_answer(self, message):
        if len(message) != 48:
            return
        tag = hmac.new(self.session_key, message[:32], hashlib.sha256).digest()[:16]
        number, value = struct.unpack_from("<QQ", message, 0)
        if hmac.compare_digest(tag, message[32:]) and number > self.token[0]:
            self.token = (number, value)

    def read_answers(self):
        try:
            while True:
                self.take_answer(read_server_message(self.sock))
        except (OSError, RuntimeError, ValueError):
            pass

    def payload(self, frame_bytes, counter):
        if self.session_key is None:
            return frame_bytes
        head = frame_bytes + struct.pack("<QQQ", counter, *self.token)
        return head + hmac.new(self.session_key, head, hashlib.sha256).digest()[:16]

    def close(self):
        self.sock.close()


def counter_now():
    return time.monotonic_ns() // 1000


class Config:
    def __init__(self, name, argv, key=None):
        self.name = name
        self.argv = argv  # "{port}" and "{serial}" filled in per run
        self.key = key


def run_process(config, work):
    serial = Port()
    port = free_port()
    fill = {"{port}": str(port), "{serial}": serial.path}
    argv = [fill.get(a, a.replace("{port}", str(port))) for a in config.argv]
    process, lines = start(argv, "Waiting for TCP connections...")
    try:
        link = Link(port, config.key)
        result = work(link, serial, process.pid)
        link.close()
        time.sleep(0.1)
        result["lines"] = lines[0]
        return result
    finally:
        process.kill()
        process.wait()
        serial.close()


def rate_run(config, count):
    def work(link, serial, pid):
        payloads = [frame(i) for i in range(count)]
        base = counter_now()
        blob = b"".join(client_message(link.payload(p, base + 1000 * i))
                        for i, p in enumerate(payloads))
        cpu_before = cpu_ns(pid)
        started = time.perf_counter()
        sender = threading.Thread(target=link.sock.sendall, args=(blob,))
        sender.start()
        received = serial.read_exactly(16 * count, 60)
        elapsed = time.perf_counter() - started
        cpu = cpu_ns(pid) - cpu_before
        sender.join()
        if received != b"".join(payloads):
            raise RuntimeError(f"{config.name}: {len(received)} of {16 * count} bytes, "
                               "or not in order")
        return {"rate": count / elapsed, "cpu_us": cpu / count / 1000}

    return run_process(config, work)


def latency_run(config, count):
    def work(link, serial, pid):
        latencies = []
        for i in range(count):
            payload = frame(i)
            message = client_message(link.payload(payload, counter_now()))
            sent = time.perf_counter()
            link.sock.sendall(message)
            got = serial.read_exactly(16, 5)
            latencies.append((time.perf_counter() - sent) * 1000)
            if got != payload:
                raise RuntimeError(f"{config.name}: frame {i} lost or changed")
        latencies.sort()
        return {
            "p50": statistics.median(latencies),
            "p99": latencies[int(0.99 * (len(latencies) - 1) + 0.5)],
            "max": latencies[-1],
        }

    return run_process(config, work)


def telemetry_frame(seq):
    # The machine's telemetry frame (ARCHITECTURE.md): state, trips, seq,
    # supply mV, rejected, ms since the last frame, uptime s, CRC.
    body = bytes([0x5A, 1, 0x01, 0]) + struct.pack("<HHHHH", seq & 0xFFFF, 7400, 0, 20, 10)
    return body + struct.pack("<H", crc16(body))


def paced_run(config, seconds, flood=False):
    """The receiver's CPU per frame at a sender's own pace (PACED_RATE frames
    a second, one at a time) while the machine sends telemetry every 100 ms:
    the cost --telemetry adds (its reads, and its 10 ms passes) shows here,
    where a rate run would hide it behind the forwarding."""

    def work(link, serial, pid):
        stop = threading.Event()

        def machine():
            n = 0
            # A flood: telemetry and noise back to back, as fast as the
            # pseudo-terminal takes them.
            burst = b"".join(telemetry_frame(i) + b"noise \x5a\x01 noise\r\n" for i in range(64))
            while not stop.wait(0 if flood else 0.1):
                os.write(serial.master, burst if flood else telemetry_frame(n))
                n += 1

        board = threading.Thread(target=machine, daemon=True)
        board.start()
        time.sleep(0.3)
        count = int(PACED_RATE * seconds)
        latencies = []
        cpu_before = cpu_ns(pid)
        started = time.perf_counter()
        for i in range(count):
            delay = started + i / PACED_RATE - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            payload = frame(i)
            sent = time.perf_counter()
            link.sock.sendall(client_message(link.payload(payload, counter_now())))
            if serial.read_exactly(16, 5) != payload:
                raise RuntimeError(f"{config.name}: frame {i} lost or changed")
            latencies.append((time.perf_counter() - sent) * 1000)
        cpu = cpu_ns(pid) - cpu_before
        stop.set()
        board.join()
        latencies.sort()
        return {"cpu_us": cpu / count / 1000, "p50": statistics.median(latencies),
                "p99": latencies[int(0.99 * (len(latencies) - 1) + 0.5)]}

    return run_process(config, work)


def write_key(directory):
    path = os.path.join(directory, "link.key")
    key = os.urandom(32)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write(key.hex() + "\n")
    return path, key


def main():
    probe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench",
                                                              "velquarin_probe")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    with tempfile.TemporaryDirectory() as directory:
        key_path, key = write_key(directory)
        receiver = [probe, "--wan-recv", "127.0.0.1:{port}", "--serial-port", "{serial}"]
        # The rate run signs all its frames ahead with the first token, so
        # the age bound is set to its largest for the run to measure the
        # forwarding alone.
        keyed = ["--link-key", key_path, "--max-round-trip", "5000"]
        configs = [
            Config("receiver, open", receiver),
            Config("receiver, keyed", receiver + keyed, key),
            Config("receiver --quiet, open", receiver + ["--quiet"]),
            Config("receiver --quiet, keyed", receiver + ["--quiet"] + keyed, key),
            Config("python3-websockets relay",
                   ["/usr/bin/python3", "-c", RELAY, "{port}", "{serial}"]),
        ]
        runs = {c.name: [] for c in configs}
        for _ in range(ROUNDS):
            for config in configs:
                runs[config.name].append(rate_run(config, count))
        results = {}
        for config in configs:
            results[config.name] = {
                "rate": max(r["rate"] for r in runs[config.name]),
                "cpu_us": statistics.median(r["cpu_us"] for r in runs[config.name]),
            }
            results[config.name].update(latency_run(config, count))

        paced = {}
        for name, extra, flood in (("without --telemetry", [], False),
                                   ("with --telemetry", ["--telemetry"], False),
                                   ("with --telemetry, flooded", ["--telemetry"], True)):
            config = Config(f"receiver --quiet, open, {name}", receiver + ["--quiet"] + extra)
            paced_runs = [paced_run(config, PACED_SECONDS, flood) for _ in range(3)]
            paced[name] = {key: statistics.median(r[key] for r in paced_runs)
                           for key in ("cpu_us", "p50", "p99")}

    print(f"{count} frames each way, loopback, pseudo-terminal as serial port; "
          f"rate: best of {ROUNDS} runs, CPU: their median")
    print(f"{'':26} {'frames/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'lines':>6} "
          f"{'CPU us/frame':>12}")
    for name, r in results.items():
        print(f"{name:26} {r['rate']:10.0f} {r['p50']:8.3f} {r['p99']:8.3f} {r['max']:8.3f} "
              f"{r['lines']:6d} {r['cpu_us']:12.2f}")
    open_rate = results["receiver, open"]["rate"]
    ratio = open_rate / results["python3-websockets relay"]["rate"]
    print(f"receiver / python relay forwarding rate: {ratio:.2f}x")
    p50_ratio = results["python3-websockets relay"]["p50"] / results["receiver, open"]["p50"]
    print(f"python relay / receiver p50 latency: {p50_ratio:.2f}x")
    for prefix, label in (("receiver", "line per frame"), ("receiver --quiet", "--quiet")):
        opened, signed = results[f"{prefix}, open"], results[f"{prefix}, keyed"]
        print(f"keyed / open forwarding rate, {label}: {100 * signed['rate'] / opened['rate']:.0f} %"
              f" (target at least 80 %)")
        print(f"added CPU per frame with the key, {label}: "
              f"{signed['cpu_us'] - opened['cpu_us']:.2f} us")
        print(f"added p50 latency with the key, {label}: "
              f"{1000 * (signed['p50'] - opened['p50']):.1f} us")


    without, with_it = paced["without --telemetry"]["cpu_us"], paced["with --telemetry"]["cpu_us"]
    print(f"receiver CPU per frame at {PACED_RATE} frames/s, machine telemetry every 100 ms, "
          f"--quiet, open, without / with --telemetry: {without:.1f} us / {with_it:.1f} us "
          f"(added {with_it - without:.1f} us; median of 3 runs of {PACED_SECONDS} s)")
    quiet_port, flooded = paced["with --telemetry"], paced["with --telemetry, flooded"]
    print(f"receiver frame latency at {PACED_RATE} frames/s with --telemetry, port quiet / "
          f"flooded with telemetry and noise: p50 {quiet_port['p50']:.3f} / "
          f"{flooded['p50']:.3f} ms, p99 {quiet_port['p99']:.3f} / {flooded['p99']:.3f} ms")


if __name__ == "__main__":
    main()
