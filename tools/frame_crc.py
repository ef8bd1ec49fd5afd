"""CRC-16/CCITT-FALSE of command and telemetry frames, written apart from the
program's and the machine core's own so that the test peers (tests/peers) and
the end-to-end run on the emulated chip (tests/firmware) check it
independently."""


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc
