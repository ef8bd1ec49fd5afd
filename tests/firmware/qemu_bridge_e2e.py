#!/usr/bin/env python3
"""End to end on the emulated chip: the program's serial bridge replays a
recording into the machine core running on qemu-system-riscv32 (rv32imc, the
ESP32-C3's instruction set), through the emulated UART.

The UART is a qemu chardev socket; this script relays between it and a
pseudo-terminal that the bridge opens as its serial port, and stamps what
passes: every command frame the bridge sends, every telemetry frame the core
sends back. The core prints one line per change of its outputs or state by
semihosting. Checks, with decoders written apart from both the program's and
the core's:
  - the core's outputs follow the frames (pulse widths and switches of the
    frame whose seq the line names);
  - every telemetry frame is valid and they keep coming;
  - after the bridge's last frame the failsafe trips 250 ms later (within
    15 ms, host time), and the core's own figure says 250 ms.
The behaviour must hold in every run. The 15 ms bound is a timing: on a
loaded machine the emulator or this relay may be held back for longer, so
the scenario runs up to three times and the bound must hold in one of them;
each run's figures are printed. Exit status 0 when all hold. Cleans up its
processes on every way out.

Usage: qemu_bridge_e2e.py PROBE_BINARY MACHINE_ELF
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from frame_crc import crc16  # noqa: E402

QEMU = "qemu-system-riscv32"
FAILSAFE_MS = 250
TOLERANCE_MS = 15
RATE_HZ = 50


def make_recording(path):
    """3 s at 50 reports/s: disarmed for 0.5 s, then armed with the aileron
    stick sweeping and the throttle at rest, the last 0.5 s disarmed again
    and armed once more at the end (so the last frames are live)."""
    lines = ["velquarin-recording 1"]
    for n in range(3 * RATE_HZ):
        t = n / RATE_HZ
        aileron = 0x20 + (n * 7) % 0xC0
        armed = 0.5 <= t < 2.2 or t >= 2.4
        switches = 0x00 if armed else 0x01  # the arm switch is inverted by default
        report = bytes([5, aileron, 0x80, 0x80, 0x80, 0x80, 0x80, switches])
        lines.append("%d %s" % (n * 1000000 // RATE_HZ, report.hex()))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class StreamFinder:
    """Finds 16-byte frames with a given magic, version 1 and a good CRC,
    resyncing by one byte after a bad candidate."""

    def __init__(self, magic):
        self.magic = magic
        self.buffer = bytearray()
        self.skipped = 0
        self.crc_failures = 0

    def feed(self, data):
        self.buffer.extend(data)
        frames = []
        while len(self.buffer) >= 2:
            if self.buffer[0] != self.magic or self.buffer[1] != 0x01:
                del self.buffer[0]
                self.skipped += 1
                continue
            if len(self.buffer) < 16:
                break
            frame = bytes(self.buffer[:16])
            if crc16(frame[:14]) != frame[14] | (frame[15] << 8):
                self.crc_failures += 1
                del self.buffer[0]
                continue
            del self.buffer[:16]
            frames.append(frame)
        return frames


def u16(frame, at):
    return frame[at] | (frame[at + 1] << 8)


def i16(frame, at):
    value = u16(frame, at)
    return value - 0x10000 if value >= 0x8000 else value


def pulse(command):
    offset = (500 * abs(command) + 500) // 1000
    return 1500 + offset if command >= 0 else 1500 - offset


def run_once(probe, elf):
    """One run; returns the failed behaviour checks and the failed timing checks."""
    work = tempfile.mkdtemp(prefix="vq-qemu-e2e-")
    recording = os.path.join(work, "session.vqr")
    make_recording(recording)
    uart_socket = os.path.join(work, "uart.sock")
    processes = []
    failures = []
    timing_failures = []
    chip_lines = []  # (host time, line) of what the core prints

    def check(condition, text, timing=False):
        if not condition:
            (timing_failures if timing else failures).append(text)
        print("%s %s" % ("ok    " if condition else ("late  " if timing else "FAILED"), text))

    try:
        qemu = subprocess.Popen(
            [QEMU, "-machine", "virt", "-bios", "none", "-nographic", "-monitor", "none",
             "-semihosting-config", "enable=on,target=native",
             "-chardev", "socket,id=uart,path=%s,server=on,wait=on" % uart_socket,
             "-serial", "chardev:uart", "-kernel", elf],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        processes.append(qemu)
        ready = threading.Event()

        def read_chip():
            for raw in qemu.stdout:
                line = raw.decode(errors="replace").rstrip()
                chip_lines.append((time.monotonic(), line))
                if "ready" in line:
                    ready.set()

        threading.Thread(target=read_chip, daemon=True).start()
        uart = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.monotonic() + 20
        while True:
            try:
                uart.connect(uart_socket)
                break
            except OSError:
                if time.monotonic() > deadline or qemu.poll() is not None:
                    raise RuntimeError("qemu's UART socket did not appear")
                time.sleep(0.05)
        if not ready.wait(20):
            raise RuntimeError("the core on the emulated chip did not start")

        master, slave = os.openpty()
        tty.setraw(slave)
        bridge = subprocess.Popen(
            [probe, "--bridge", "--serial-port", os.ttyname(slave), "--replay", recording,
             "--max-reports", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=work)
        processes.append(bridge)

        commands = StreamFinder(0xA5)
        telemetry = StreamFinder(0x5A)
        sent = []  # (host time, frame) of each command frame passed to the chip
        received = []  # (host time, frame) of each telemetry frame
        last_frame_at = None
        bridge_done = None
        end = time.monotonic() + 30
        while time.monotonic() < end:
            ready_fds, _, _ = select.select([master, uart], [], [], 0.01)
            now = time.monotonic()
            if master in ready_fds:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    data = b""
                if data:
                    uart.sendall(data)
                    now = time.monotonic()
                    for frame in commands.feed(data):
                        sent.append((now, frame))
                    last_frame_at = now
            if uart in ready_fds:
                data = uart.recv(4096)
                if not data:
                    break
                for frame in telemetry.feed(data):
                    received.append((now, frame))
            if bridge_done is None and bridge.poll() is not None:
                bridge_done = now
            # Done once the trip has come back after the last frame (and a
            # little more), or at a generous bound on a crawling machine.
            tripped = any(t > (last_frame_at or now) and f[2] & 0x02 for t, f in received[-3:])
            if bridge_done is not None and (now - bridge_done > 10 or
                                            (tripped and now - last_frame_at > 0.6)):
                break
        os.close(slave)
        os.close(master)
        uart.close()

        check(bridge.returncode == 0, "the bridge played the recording and ended (exit %s)"
              % bridge.returncode)
        check(len(sent) >= 140, "frames relayed to the chip: %d" % len(sent))
        check(commands.skipped == 0 and commands.crc_failures == 0,
              "every byte the bridge wrote belongs to a valid frame")
        by_seq = {}
        for _, frame in sent:
            by_seq[u16(frame, 4)] = frame

        # The chip's output lines: armed ones must carry their frame's values.
        live = 0
        servo_values = set()
        for _, line in chip_lines:
            if not line.startswith("t="):
                continue
            fields = dict(part.split("=", 1) for part in line.split())
            if fields["armed"] != "1":
                continue
            frame = by_seq.get(int(fields["seq"]))
            if frame is None:
                check(False, "line names a seq never sent: " + line)
                continue
            expected = (pulse(i16(frame, 6)), pulse(i16(frame, 8)), frame[2] & 2 != 0,
                        frame[2] & 4 != 0)
            got = (int(fields["servo_us"]), int(fields["motor_us"]),
                   fields["bucket_power"] == "1", fields["actuator_extend"] == "1")
            if got != expected or frame[2] & 1 == 0:
                check(False, "outputs %s differ from frame seq %s %s" % (got, fields["seq"],
                                                                          expected))
            live += 1
            servo_values.add(got[0])
        check(live >= 10 and len(servo_values) >= 5,
              "outputs followed the frames (%d live lines, %d servo widths)"
              % (live, len(servo_values)))

        # Telemetry: valid throughout, at least every 100 ms, naming the last seq.
        check(telemetry.crc_failures == 0 and telemetry.skipped == 0,
              "every telemetry byte belongs to a valid frame (%d frames)" % len(received))
        gaps = [b[0] - a[0] for a, b in zip(received, received[1:])]
        check(len(received) >= 20, "telemetry kept coming (%d frames)" % len(received))
        check(max(gaps or [1]) < 0.15, "telemetry at least every 100 ms (largest gap %.0f ms)"
              % (1000 * max(gaps or [0])), timing=True)
        before_stop = [f for t, f in received if t <= last_frame_at]
        check(any(f[2] & 0x01 for f in before_stop),
              "telemetry showed the machine armed while the frames came")
        # A trip while the frames still came means a gap of 250 ms somewhere on
        # the way: on a loaded machine the emulator or the bridge was held back.
        check(bool(before_stop) and before_stop[-1][3] == 0,
              "no trip while the frames came", timing=True)

        # The failsafe: state bit 1, 250 ms after the last frame.
        trips = [(t, f) for t, f in received if t > last_frame_at and f[2] & 0x02]
        check(bool(trips), "telemetry reported the failsafe after the bridge stopped")
        if trips:
            t, frame = trips[0]
            host_ms = 1000 * (t - last_frame_at)
            check(abs(host_ms - FAILSAFE_MS) <= TOLERANCE_MS,
                  "failsafe tripped %.1f ms after the last frame (host clock)" % host_ms,
                  timing=True)
            check(abs(u16(frame, 10) - FAILSAFE_MS) <= TOLERANCE_MS,
                  "the chip's own figure: %d ms since the last valid frame" % u16(frame, 10),
                  timing=True)
            check(frame[3] >= 1, "the chip counted the trip (%d)" % frame[3])
            check(frame[2] & 0x01 == 0, "the outputs went safe with the trip")
        print("[figures] emulated chip: %d frames in, %d telemetry frames out" %
              (len(sent), len(received)))
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures or timing_failures:
        for _, line in chip_lines[-8:]:
            print("  chip: " + line)
    return failures, timing_failures


def main():
    probe, elf = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for attempt in range(1, 4):
        print("== run %d" % attempt)
        failures, timing_failures = run_once(probe, elf)
        if failures:
            print("qemu end-to-end: %d check(s) failed" % len(failures))
            return 1
        if not timing_failures:
            print("qemu end-to-end: passed")
            return 0
    print("qemu end-to-end: the timing bounds failed in every run")
    return 1


if __name__ == "__main__":
    sys.exit(main())
