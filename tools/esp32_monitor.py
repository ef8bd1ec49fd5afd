#!/usr/bin/env python3
"""Stands in for the ESP32 on a pseudo-terminal.

Creates a pseudo-terminal, links its serial side to --link (the path the
receiver is given as --serial-port), reads every byte the receiver writes,
finds and checks each 16-byte command frame with its own decoder, and keeps
the figures an ESP32 firmware would care about: frames per second, the
largest gap between valid frames, and whether its 250 ms failsafe would have
tripped after the first frame. The report is rewritten to --report every
half second and once more at exit (SIGTERM/SIGINT or --seconds elapsed).

A real ESP32 stamps a byte when it arrives; this process stamps it when it
gets to read it. When the process itself was held back (a loaded machine), a
gap that ends in that read is not judged: it is counted apart, so the
failsafe figure speaks only of gaps the stand-in saw as they happened.
"""
import argparse
import os
import select
import signal
import sys
import time
import tty

from frame_crc import crc16

FRAME_SIZE = 16
MAGIC = 0xA5
VERSION = 0x01
FAILSAFE_S = 0.250
# The read loop wakes at least this often when nothing arrives.
LOOK_S = 0.050
# A loop pass longer than this means the process was held back: what it reads
# then may have arrived any time during the pass.
HELD_BACK_S = 2 * LOOK_S


class Monitor:
    def __init__(self):
        self.valid = 0
        self.invalid = 0
        self.skipped_bytes = 0
        self.first = None
        self.last = None
        self.max_gap = 0.0
        self.trips = 0
        self.unjudged = 0
        self.window = []  # arrival times within the last second
        self.last_frame = None
        self.armed = None
        self.buffer = bytearray()

    def feed(self, data, now, held_back=False):
        self.buffer.extend(data)
        while len(self.buffer) >= FRAME_SIZE:
            if self.buffer[0] != MAGIC or self.buffer[1] != VERSION:
                del self.buffer[0]
                self.skipped_bytes += 1
                continue
            frame = bytes(self.buffer[:FRAME_SIZE])
            crc = frame[14] | (frame[15] << 8)
            if crc != crc16(frame[:14]):
                self.invalid += 1
                del self.buffer[0]
                self.skipped_bytes += 1
                continue
            del self.buffer[:FRAME_SIZE]
            self.accept(frame, now, held_back)
            held_back = False  # the rest of the read followed this frame

    def accept(self, frame, now, held_back=False):
        if self.last is not None:
            gap = now - self.last
            if held_back and gap > FAILSAFE_S:
                self.unjudged += 1
            else:
                self.max_gap = max(self.max_gap, gap)
                if gap > FAILSAFE_S:
                    self.trips += 1
        if self.first is None:
            self.first = now
        self.last = now
        self.valid += 1
        self.window.append(now)
        self.last_frame = frame
        self.armed = bool(frame[2] & 1)

    def report(self, now, final=False):
        self.window = [t for t in self.window if now - t <= 1.0]
        # Silence since the last frame counts too while the link should be live.
        live_gap = (now - self.last) if self.last is not None else 0.0
        seq = servo = motor = None
        if self.last_frame is not None:
            f = self.last_frame
            seq = f[4] | (f[5] << 8)
            servo = int.from_bytes(f[6:8], "little", signed=True)
            motor = int.from_bytes(f[8:10], "little", signed=True)
        lines = [
            "esp32 monitor%s" % (" (final)" if final else ""),
            "valid frames: %d" % self.valid,
            "invalid frames: %d" % self.invalid,
            "frames per second: %d" % len(self.window),
            "largest gap ms: %.1f" % (self.max_gap * 1000.0),
            "failsafe trips: %d" % self.trips,
            "gaps not judged (monitor held back): %d" % self.unjudged,
            "silence now ms: %.1f" % (live_gap * 1000.0),
            "last frame: seq=%s armed=%s servo=%s motor=%s" % (seq, self.armed, servo, motor),
        ]
        return "\n".join(lines) + "\n"


def write_report(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--link", required=True, help="symlink to create for the serial side")
    parser.add_argument("--report", required=True, help="file the report is written to")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (0: never)")
    args = parser.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)
    slave_name = os.ttyname(slave)
    if os.path.lexists(args.link):
        os.unlink(args.link)
    os.symlink(slave_name, args.link)

    stop = {"now": False}

    def on_signal(signum, frame):
        stop["now"] = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    monitor = Monitor()
    started = time.monotonic()
    next_report = started
    woke = started
    while not stop["now"]:
        now = time.monotonic()
        if args.seconds and now - started >= args.seconds:
            break
        ready, _, _ = select.select([master], [], [], LOOK_S)
        now = time.monotonic()
        held_back = now - woke > HELD_BACK_S
        woke = now
        if ready:
            try:
                data = os.read(master, 4096)
            except OSError:
                data = b""
            if data:
                monitor.feed(data, now, held_back)
        if now >= next_report:
            write_report(args.report, monitor.report(now))
            next_report = now + 0.5
    write_report(args.report, monitor.report(time.monotonic(), final=True))
    try:
        os.unlink(args.link)
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
