#!/usr/bin/env python3
"""Writes the controller recording the no-hardware demo replays.

The session: 50 reports a second for 36 s, the aileron stick, the throttle
and the knob sweeping as sine waves, elevator, rudder and trim centred, and
the arm switch (bit 0 of the switches byte) clear for 4 s, set for 2 s. With
the default inverted arm polarity a clear bit means armed. Every wave makes a
whole number of cycles in 36 s, so a looped replay runs on without a jump.

Usage: tools/make_demo_recording.py [OUTPUT]   (default demo/controller.vqr)
"""
import math
import pathlib
import sys

RATE_HZ = 50
SECONDS = 36
REPORT_ID = 5
CENTRE = 0x80
ARM_PERIOD_S = 6.0
ARM_CLEAR_S = 4.0


def cycles(count):
    """Angular speed of a wave that makes count cycles in the session."""
    return 2.0 * math.pi * count / SECONDS


def axis(phase):
    return math.floor(128.0 + 127.0 * math.sin(phase) + 0.5)


def report(t):
    aileron = axis(t * cycles(7))
    throttle = axis(t * cycles(4) + 1.0)
    knob = axis(t * cycles(1))
    switches = 0x01 if math.fmod(t, ARM_PERIOD_S) >= ARM_CLEAR_S else 0x00
    return bytes([REPORT_ID, aileron, CENTRE, throttle, knob, CENTRE, CENTRE, switches])


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "demo/controller.vqr")
    period_us = 1_000_000 // RATE_HZ
    lines = [
        "velquarin-recording 1",
        "# Demo session made by tools/make_demo_recording.py: sticks sweeping,",
        "# arm switch clear (armed) for 4 s, set for 2 s. Microseconds, report bytes.",
    ]
    for index in range(RATE_HZ * SECONDS):
        at_us = index * period_us
        lines.append(f"{at_us} {report(at_us / 1e6).hex()}")
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
